/*
 * Pulls a verified stream out of stored data one item at a time. Each call to next() hands out a
 * queued item or lets step() advance the pre-order walk by one parent or chunk group. The hashes a
 * parent vouches for go onto a stack, and whatever the walk visits next must match the top, so
 * trust flows from the root down.
 */
#include "tree/src/io/mixed.hpp"

#include "tree/src/rec.hpp"

namespace kivo::tree {

ValidatedEncoder::ValidatedEncoder(const ReadBytesAt& data, const Outboard& outboard,
                                   ChunkRanges ranges)
    : data_(data), outboard_(outboard), tree_(outboard.tree()), ranges_(std::move(ranges)) {
  // Must precede the walk, which borrows the boundaries of ranges_ and would be left reading stale
  // ones if the set changed later.
  truncate_ranges_owned(ranges_, tree_.size);
  // With nothing selected there is no walk, and the stream is just EncodedSize and EncodedDone.
  if (!ranges_.is_empty()) {
    walk_.emplace(tree_, ranges_.boundaries(), 0);
    expected_.push_back(outboard_.root());
  }
}

std::optional<EncodedItem> ValidatedEncoder::next() {
  if (!pending_.empty()) {
    EncodedItem item = std::move(pending_.front());
    pending_.pop_front();
    return item;
  }
  return step();
}

EncodedItem ValidatedEncoder::fail(EncodeError e) {
  // Makes the error the last item: the following step() returns nullopt.
  state_ = State::Finished;
  pending_.clear();
  return e;
}

std::optional<EncodedItem> ValidatedEncoder::step() {
  switch (state_) {
    case State::Finished:
      return std::nullopt;
    case State::Size:
      state_ = State::Walk;
      return EncodedSize{tree_.size};
    case State::Walk:
      break;
  }
  for (;;) {
    std::optional<TreeChunk> chunk = walk_ ? walk_->next() : std::nullopt;
    if (!chunk) {
      state_ = State::Finished;
      return EncodedDone{};
    }
    if (auto* p = std::get_if<ParentChunk>(&*chunk)) {
      auto pair = outboard_.load(p->node);
      if (!pair) return fail(EncodeError::io(std::move(pair.error())));
      // Every parent of this walk is a stored one; an outboard without it is broken.
      if (!*pair) return fail(EncodeError::io(io::Error(io::ErrorKind::InvalidData, "outboard has no pair for a stored parent")));
      Blake3Cv want = expected_.back();
      expected_.pop_back();
      if (HashMode::parent_cv((*pair)->left, (*pair)->right, p->is_root) != want)
        return fail(EncodeError::parent_hash_mismatch(p->node));
      // Right goes in first so that left is on top, matching pre-order. With both sides visited,
      // [root] becomes [right, left]; a side the walk skips must not be pushed, or later checks
      // would compare against the wrong hash.
      if (p->right) expected_.push_back((*pair)->right);
      if (p->left) expected_.push_back((*pair)->left);
      return Parent{p->node, **pair};
    }
    const auto& leaf = std::get<LeafChunk>(*chunk);
    Blake3Cv want = expected_.back();
    expected_.pop_back();
    auto bytes = data_.read_bytes_at(leaf.start_chunk.to_bytes(), static_cast<size_t>(leaf.size));
    if (!bytes) return fail(EncodeError::io(std::move(bytes.error())));
    if (bytes->size() != leaf.size)
      return fail(EncodeError::io(io::Error(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer")));
    if (is_all(leaf.ranges)) {
      if (HashMode::hash_subtree(leaf.start_chunk.value, bytes->span(), leaf.is_root) != want)
        return fail(EncodeError::leaf_hash_mismatch(leaf.start_chunk));
      return Leaf{leaf.start_chunk.to_bytes(), std::move(*bytes)};
    }
    std::vector<EncodedItem> items;
    // A partly selected group is still hashed whole; its items stay local until that hash matches,
    // so a mismatch emits none of them.
    Blake3Cv got = traverse_selected_rec_impl(leaf.start_chunk, *bytes, leaf.is_root, leaf.ranges,
                                              tree_.block_size, items);
    if (got != want) return fail(EncodeError::leaf_hash_mismatch(leaf.start_chunk));
    // Also keeps begin() + 1 below within bounds.
    if (items.empty()) continue;
    pending_.assign(std::make_move_iterator(items.begin() + 1), std::make_move_iterator(items.end()));
    return std::move(items.front());
  }
}

std::expected<void, EncodeError> encode_ranges_validated(const ReadBytesAt& data,
                                                         const Outboard& outboard,
                                                         ChunkRanges ranges,
                                                         std::vector<uint8_t>& out) {
  ValidatedEncoder encoder(data, outboard, std::move(ranges));
  while (auto item = encoder.next()) {
    // Returns before append_wire, so an error is never written to out.
    if (auto* e = std::get_if<EncodeError>(&*item)) return std::unexpected(std::move(*e));
    append_wire(*item, out);
  }
  return {};
}

}  // namespace kivo::tree
