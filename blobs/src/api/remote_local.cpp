// What the local store holds of a request: `Remote::local` takes the snapshot, `LocalInfo`
// answers from it without further store traffic.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "blobs/src/api/remote.hpp"

namespace kivo::blobs::api {

namespace {

log::Target kLog{"oruk_blobs::api::remote"};

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t chunk_offset(ChunkNum chunk) {
  return chunk.value > kMax / tree::kChunkBytes ? kMax : chunk.value * tree::kChunkBytes;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMax - a ? kMax : a + b; }

// The bytes of a blob of `size` bytes that `ranges` cover.
uint64_t byte_count(const ChunkRanges& ranges, uint64_t size) {
  uint64_t total = 0;
  ranges.for_each_range([&](const ChunkRanges::Range& r) {
    const uint64_t start = chunk_offset(r.start);
    if (start >= size) return;
    const uint64_t end = r.end ? std::min(chunk_offset(*r.end), size) : size;
    if (end > start) total = saturating_add(total, end - start);
  });
  return total;
}

// Whether the root's size is proven by what the store holds: the chunk with its last byte is
// present (for size 0, the ranges are everything: the empty blob).
bool root_verified(const Bitfield& root) {
  if (root.size == 0) return root.ranges.is_all();
  return bitfield::is_validated(root.size, root.ranges);
}

// The ranges the request gives the root (index 0).
const ChunkRanges& root_ranges(const GetRequest& request) {
  auto entries = request.ranges.entries();
  if (entries.empty() || entries.front().start != 0) return ChunkRangesSeq::empty_set();
  return entries.front().ranges;
}

// The requested children as (child index, ranges), in index order. Endless when the request's
// last entry is not empty: every caller brings its own stopping rule.
class ChildWalk {
public:
  explicit ChildWalk(const GetRequest& request)
      : iter_(request.ranges.iter_non_empty_infinite()), entries_(request.ranges.entries()) {}

  struct Child {
    uint64_t index;  // child index; request index index + 1
    const ChunkRanges* ranges;
  };
  std::optional<Child> next() {
    for (;;) {
      auto item = iter_.next();
      if (!item) return std::nullopt;
      if (item->index == 0) continue;
      return Child{item->index - 1, item->ranges};
    }
  }
  // Whether request index `index` lies in the last entry, the one that repeats for ever.
  bool in_last_entry(uint64_t index) const { return !entries_.empty() && index >= entries_.back().start; }
  const ChunkRanges& last_entry_ranges() const { return entries_.back().ranges; }

private:
  ChunkRangesSeq::NonEmptyIter iter_;
  std::span<const ChunkRangesSeq::Entry> entries_;
};

bool is_empty_request(const GetRequest& request) { return request.ranges.entries().empty(); }

asio::awaitable<std::expected<Bitfield, AnyError>> observe_once(StoreClient client, Hash hash) {
  proto::ObserveRequest req{hash};
  auto observing = Blobs(std::move(client)).observe_with_opts(req).into_future();
  auto bitfield = co_await std::move(observing);
  if (!bitfield) co_return std::unexpected(AnyError(std::move(bitfield.error())));
  co_return std::move(*bitfield);
}

// The byte ranges of a blob of `size` bytes that `ranges` cover, and how many whole hashes they hold.
RangeSet<uint64_t> present_bytes(const ChunkRanges& ranges, uint64_t size, uint64_t& hashes) {
  RangeSet<uint64_t> out;
  hashes = 0;
  ranges.for_each_range([&](const ChunkRanges::Range& r) {
    const uint64_t start = chunk_offset(r.start);
    if (start >= size) return;
    const uint64_t end = r.end ? std::min(chunk_offset(*r.end), size) : size;
    if (end <= start) return;
    out |= RangeSet<uint64_t>::range(start, end);
    hashes = saturating_add(hashes, (end - start) / Hash::kSize);
  });
  return out;
}

// Adds the hashes in `data` found at byte `offset` of the root; a trailing part of a hash is
// not one. Entries already named are kept.
void add_hashes(std::map<uint64_t, Hash>& out, uint64_t offset, std::span<const uint8_t> data) {
  const uint64_t first = offset / Hash::kSize;
  for (size_t i = 0; (i + 1) * Hash::kSize <= data.size(); ++i) {
    std::array<uint8_t, Hash::kSize> bytes;
    std::memcpy(bytes.data(), data.data() + i * Hash::kSize, Hash::kSize);
    out.try_emplace(first + i, Hash(bytes));
  }
}

// The child hashes that the root's locally present chunks name. They are read through a
// verified export of exactly those chunks; unreadable parts are skipped, and their children stay
// unnamed and get asked for whole.
//
// A verified export cannot prove a part of a chunk group on its own: below one group the store
// keeps no tree, and the group's hash needs all of its chunks. So when a root that is not
// complete yields fewer hashes than its present bytes hold (chunk 0 of a small root, say), those
// bytes are read back as they are: the store only ever records chunks that were verified on
// their way in, and the range export refuses any chunk it does not hold.
asio::awaitable<std::map<uint64_t, Hash>> local_child_hashes(StoreClient client, Hash root, const Bitfield& bitfield) {
  std::map<uint64_t, Hash> out;
  if (bitfield.ranges.is_empty()) co_return out;
  proto::ExportTreeRequest req{root, bitfield.ranges};
  HashSeqStream hashes = Blobs(client).export_tree_with_opts(std::move(req), 32).hashes_with_index();
  for (;;) {
    auto reading = hashes.next();
    auto item = co_await std::move(reading);
    if (!item) break;
    if (!*item) {
      log::trace(kLog, "skipping unreadable part of {}: {}", root.fmt_short(), item->error().report());
      continue;
    }
    out.insert_or_assign((*item)->first, (*item)->second);
  }
  if (bitfield.is_complete()) co_return out;
  uint64_t held = 0;
  RangeSet<uint64_t> bytes = present_bytes(bitfield.ranges, bitfield.size, held);
  if (out.size() >= held || bytes.is_empty()) co_return out;
  proto::ExportRangesRequest ranges_req{root, std::move(bytes)};
  auto starting = client.server_streaming(std::move(ranges_req), 32);
  auto started = co_await std::move(starting);
  if (!started) co_return out;
  for (;;) {
    auto receiving = started->recv();
    std::optional<proto::ExportRangesItem> item = co_await std::move(receiving);
    if (!item) break;
    if (auto* data = std::get_if<proto::export_ranges::Data>(&*item)) {
      add_hashes(out, data->offset, data->data.span());
    } else if (auto* failed = std::get_if<proto::export_ranges::Failed>(&*item)) {
      log::trace(kLog, "reading the present part of {} failed: {}", root.fmt_short(), failed->error.report());
      break;
    }
  }
  co_return out;
}

asio::awaitable<std::expected<LocalInfo, AnyError>> take_snapshot(StoreClient client, GetRequest request) {
  auto shared = std::make_shared<const GetRequest>(std::move(request));
  auto observing = observe_once(client, shared->hash);
  auto root = co_await std::move(observing);
  if (!root) co_return std::unexpected(std::move(root.error()));
  if (shared->ranges.is_blob()) co_return LocalInfo(shared, std::move(*root), std::nullopt);

  auto reading = local_child_hashes(client, shared->hash, *root);
  std::map<uint64_t, Hash> named = co_await std::move(reading);
  NonRawLocalInfo children;
  if (!named.empty()) {
    const uint64_t highest = named.rbegin()->first;
    ChildWalk walk(*shared);
    for (;;) {
      auto child = walk.next();
      if (!child || child->index > highest) break;
      auto hash = named.find(child->index);
      if (hash == named.end()) continue;
      auto observing_child = observe_once(client, hash->second);
      auto bitfield = co_await std::move(observing_child);
      if (!bitfield) co_return std::unexpected(std::move(bitfield.error()));
      children.child_hashes.insert_or_assign(child->index, hash->second);
      children.child_bitfields.insert_or_assign(hash->second, std::move(*bitfield));
    }
  }
  co_return LocalInfo(shared, std::move(*root), std::move(children));
}

}  // namespace

std::expected<HashSeqChunk, AnyError> HashSeqChunk::try_from(tree::Leaf leaf) {
  auto hashes = HashSeq::try_from(std::move(leaf.data));
  if (!hashes) return std::unexpected(AnyError::msg("invalid hash sequence"));
  return HashSeqChunk{leaf.offset, std::move(*hashes)};
}

bool LocalInfo::is_complete() const {
  const GetRequest& req = *request_;
  if (is_empty_request(req)) return true;
  if (!bitfield_.ranges.is_superset(root_ranges(req))) return false;
  if (!children_) return true;
  const bool verified = root_verified(bitfield_);
  const uint64_t children_in_root = bitfield_.size / Hash::kSize;
  ChildWalk walk(req);
  for (;;) {
    auto child = walk.next();
    if (!child) return true;
    auto hash = children_->child_hashes.find(child->index);
    if (hash == children_->child_hashes.end()) return verified && child->index >= children_in_root;
    auto bitfield = children_->child_bitfields.find(hash->second);
    if (bitfield == children_->child_bitfields.end() || !bitfield->second.ranges.is_superset(*child->ranges)) return false;
  }
}

uint64_t LocalInfo::local_bytes() const {
  const GetRequest& req = *request_;
  if (is_empty_request(req)) return 0;
  uint64_t total = byte_count(root_ranges(req) & bitfield_.ranges, bitfield_.size);
  if (!children_ || children_->child_hashes.empty()) return total;
  const uint64_t highest = children_->child_hashes.rbegin()->first;
  ChildWalk walk(req);
  for (;;) {
    auto child = walk.next();
    if (!child || child->index > highest) return total;
    auto hash = children_->child_hashes.find(child->index);
    if (hash == children_->child_hashes.end()) continue;
    auto bitfield = children_->child_bitfields.find(hash->second);
    if (bitfield == children_->child_bitfields.end()) continue;
    total = saturating_add(total, byte_count(*child->ranges & bitfield->second.ranges, bitfield->second.size));
  }
}

GetRequest LocalInfo::missing() const {
  const GetRequest& req = *request_;
  GetRequest out{req.hash, ChunkRangesSeq()};
  if (is_empty_request(req)) return out;
  ChunkRangesSeqBuilder builder;
  builder.offset(0, root_ranges(req) - bitfield_.ranges);
  auto closed = [&] {
    out.ranges = builder.build();
    return out;
  };
  if (!children_) return closed();

  const auto& hashes = children_->child_hashes;
  const uint64_t top = hashes.empty() ? 0 : saturating_add(hashes.rbegin()->first, 1);
  ChildWalk walk(req);
  // What the local root names, and one index past it.
  for (;;) {
    auto child = walk.next();
    if (!child) return closed();
    const uint64_t index = saturating_add(child->index, 1);
    auto hash = hashes.find(child->index);
    if (hash != hashes.end()) {
      auto bitfield = children_->child_bitfields.find(hash->second);
      const ChunkRanges have = bitfield == children_->child_bitfields.end() ? ChunkRanges() : bitfield->second.ranges;
      builder.offset(index, *child->ranges - have);
    } else {
      builder.offset(index, *child->ranges);
    }
    if (index >= top) break;
  }
  // Beyond it the local root knows nothing: ask for every child whole, up to the end of a root
  // whose size is proven, else open-ended.
  if (root_verified(bitfield_)) {
    const uint64_t children_in_root = bitfield_.size / Hash::kSize;
    for (;;) {
      auto child = walk.next();
      if (!child || child->index >= children_in_root) return closed();
      builder.offset(child->index + 1, *child->ranges);
    }
  }
  for (;;) {
    auto child = walk.next();
    if (!child) return closed();
    const uint64_t index = saturating_add(child->index, 1);
    builder.offset(index, *child->ranges);
    if (walk.in_last_entry(index)) {
      if (walk.last_entry_ranges().is_empty()) return closed();
      out.ranges = ChunkRangesSeq::from_ranges_infinite(builder.build0());
      return out;
    }
  }
}

Remote Store::remote() const { return Remote(client_); }

asio::awaitable<std::expected<LocalInfo, AnyError>> Remote::local(HashAndFormat content) const {
  return take_snapshot(client_, GetRequest::from(content));
}

asio::awaitable<std::expected<LocalInfo, AnyError>> Remote::local_for_request(GetRequest request) const {
  return take_snapshot(client_, std::move(request));
}

}  // namespace kivo::blobs::api
