/*
 * Checks a blob's stream item by item against a stack of expected chaining values that starts with
 * the blob's hash. next_read picks the next item and its length, the caller reads that many bytes,
 * and accept verifies them; the two must alternate. A verified parent supplies the values its
 * children are checked against.
 */
#include "tree/src/io/fsm.hpp"

#include "tree/src/rec.hpp"

namespace kivo::tree {

namespace {

ChunkRanges cut(ChunkRanges ranges, uint64_t size) {
  truncate_ranges_owned(ranges, size);
  return ranges;
}

// A read that returned the wrong number of bytes is treated like a stream that ended there.
io::Result<Bytes> check_length(io::Result<Bytes> read, size_t want) {
  if (!read || read->size() == want) return read;
  // Nothing read becomes "not found" in accept, while a partial read becomes an Io error, so the
  // two kinds must stay distinct.
  if (read->empty()) return io::fail(io::ErrorKind::UnexpectedEof);
  if (read->size() < want) return io::fail(io::ErrorKind::InvalidData);
  return read->slice(0, want);
}

}  // namespace

ResponseDecoderInner::ResponseDecoderInner(Blake3Cv hash, ChunkRanges ranges, ChunkTree tree)
    : hash_(hash), tree_(tree), iter_(tree.size, tree.block_size, cut(std::move(ranges), tree.size)) {
  expected_.push_back(hash);
}

std::optional<size_t> ResponseDecoderInner::next_read() {
  current_ = iter_.next();
  if (!current_) return std::nullopt;
  if (std::holds_alternative<ParentChunk>(*current_)) return 64;
  return static_cast<size_t>(std::get<LeafChunk>(*current_).size);
}

DecodeResult ResponseDecoderInner::accept(io::Result<Bytes> read) {
  // current_ is cleared by each accept, so a second call without next_read ends here.
  if (!current_ || expected_.empty())
    return std::unexpected(DecodeError::io(io::Error(io::ErrorKind::Other, "decoder used past its end")));
  TreeChunk item = *current_;
  current_.reset();
  if (auto* p = std::get_if<ParentChunk>(&item)) {
    read = check_length(std::move(read), 64);
    if (!read) return std::unexpected(DecodeError::maybe_parent_not_found(std::move(read.error()), p->node));
    HashPair pair = parse_hash_pair(std::span<const uint8_t, 64>(read->data(), 64));
    Blake3Cv want = expected_.back();
    expected_.pop_back();
    // Right is pushed first so that left is on top, matching the stream's order. A child that the
    // iterator will not visit must not be pushed, or later items would be compared with the wrong
    // value.
    if (p->right) expected_.push_back(pair.right);
    if (p->left) expected_.push_back(pair.left);
    if (HashMode::parent_cv(pair.left, pair.right, p->is_root) != want)
      return std::unexpected(DecodeError::parent_hash_mismatch(p->node));
    return Parent{p->node, pair};
  }
  const auto& leaf = std::get<LeafChunk>(item);
  read = check_length(std::move(read), static_cast<size_t>(leaf.size));
  if (!read) return std::unexpected(DecodeError::maybe_leaf_not_found(std::move(read.error()), leaf.start_chunk));
  Blake3Cv want = expected_.back();
  expected_.pop_back();
  if (HashMode::hash_subtree(leaf.start_chunk.value, read->span(), leaf.is_root) != want)
    return std::unexpected(DecodeError::leaf_hash_mismatch(leaf.start_chunk));
  return Leaf{leaf.start_chunk.to_bytes(), std::move(*read)};
}

io::Result<Bytes> BytesStreamReader::read_exact_now(size_t n) {
  if (n == 0) return Bytes();
  if (data_.empty()) return io::fail(io::ErrorKind::UnexpectedEof);
  if (data_.size() < n) {
    // The leftover bytes are dropped, so a later non-empty read reports the end of the stream.
    data_ = Bytes();
    return io::fail(io::ErrorKind::InvalidData);
  }
  return data_.split_to(n);
}

}  // namespace kivo::tree
