/*
 * Computes and merges the record of which chunks of a blob are present, and converts it to and
 * from bytes. Merging and decoding both end in `make`, so equal knowledge gets equal ranges and
 * the default comparison works. `update` builds on `combine` and compares the status before and
 * after to classify the change.
 */
#include "blobs/src/api/bitfield.hpp"

#include <algorithm>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

namespace kivo::blobs {

namespace {

// How far a set reaches: its last boundary; nullopt (unbounded) when its last range is open.
// An empty set reaches 0.
std::optional<uint64_t> reach(const ChunkRanges& ranges) {
  // Boundaries alternate between start and end, so an odd count means the last range has no end:
  // {0..4} reaches 4, while {0..4, 8..} has three boundaries and is unbounded.
  auto b = ranges.boundaries();
  if (b.empty()) return 0;
  if (b.size() % 2 == 1) return std::nullopt;
  return b.back().value;
}

uint64_t size_by_rule(const Bitfield& a, const Bitfield& b) {
  auto ra = reach(a.ranges), rb = reach(b.ranges);
  if (ra == rb) return std::max(a.size, b.size);
  // Unbounded reaches further than every bounded reach.
  bool a_further = !ra || (rb && *ra > *rb);
  // A validated canonical value has an open last range, so its size wins over a larger size that
  // is only claimed with bounded ranges.
  return a_further ? a.size : b.size;
}

}  // namespace

namespace bitfield {
// For 5000 bytes there are 5 chunks, so chunk 4 is tested. Size 0 has no last chunk, which is why
// the member function handles it first.
bool is_validated(uint64_t size, const ChunkRanges& ranges) {
  return ranges.contains(ChunkNum::chunks(size) - 1);
}
}  // namespace bitfield

// With size 5000 (chunks 0 to 4), {0..5} becomes all, {4..5} becomes {4..}, and {0..2} stays as it
// is.
Bitfield Bitfield::make(ChunkRanges ranges, uint64_t size) {
  if (size > 0) {
    ChunkNum chunks = ChunkNum::chunks(size);
    if (ranges.is_superset(ChunkRanges::range(ChunkNum(0), chunks))) {
      ranges = ChunkRanges::all();
    } else if (!ranges.is_empty() && ranges.contains(chunks - 1)) {
      ranges |= ChunkRanges::from(chunks);
    }
  }
  return Bitfield{size, std::move(ranges)};
}

bool Bitfield::is_complete() const {
  if (size == 0) return ranges.is_all();
  return ranges.is_superset(ChunkRanges::range(ChunkNum(0), ChunkNum::chunks(size)));
}

bool Bitfield::is_validated() const {
  if (size == 0) return ranges.is_all();
  return bitfield::is_validated(size, ranges);
}

BitfieldStatus Bitfield::status() const {
  return BitfieldStatus{is_complete(), is_validated() ? std::optional<uint64_t>(size) : std::nullopt};
}

Bitfield Bitfield::diff(const Bitfield& a, const Bitfield& b) {
  return Bitfield{size_by_rule(a, b), a.ranges ^ b.ranges};
}

// The size is judged on the two inputs, because their union no longer shows which one reached
// further.
Bitfield Bitfield::combine(Bitfield a, Bitfield b) {
  uint64_t size = size_by_rule(a, b);
  return make(a.ranges | b.ranges, size);
}

BitfieldChange Bitfield::update(const Bitfield& other) {
  // Taken before `*this` is overwritten below.
  BitfieldStatus old_status = status();
  Bitfield merged = combine(*this, other);
  if (merged.size == size && merged.ranges == ranges) return BitfieldUnchanged{old_status};
  BitfieldStatus new_status = merged.status();
  *this = std::move(merged);
  // Also the result when only an unvalidated size changed, since the status leaves such a size
  // out.
  if (new_status == old_status) return BitfieldRangesChanged{new_status};
  return BitfieldStatusChanged{old_status, new_status};
}

void Bitfield::serialize(std::vector<uint8_t>& out) const {
  compact::BufferWriter<std::vector<uint8_t>> w(out);
  auto b = ranges.boundaries();
  // Size 5000 with {0..4} is written as 3, 5000, 0, 4.
  w.seq_count(1 + b.size());
  w.varint(size);
  for (ChunkNum c : b) w.varint(c.value);
}

CompactResult<Bitfield> Bitfield::deserialize(std::span<const uint8_t> input) {
  compact::Reader r(input);
  KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
  // Must come before `count - 1` is used, which would wrap around for 0.
  if (count == 0) return std::unexpected(CompactError::invalid_value("a bitfield needs a size"));
  KIVO_COMPACT_TRY(uint64_t size, r.u64());
  boost::container::small_vector<ChunkNum, 4> bounds;
  bounds.reserve(r.reserve_hint(count - 1));
  for (uint64_t i = 1; i < count; ++i) {
    KIVO_COMPACT_TRY(uint64_t v, r.u64());
    bounds.push_back(ChunkNum(v));
  }
  auto ranges = ChunkRanges::from_boundaries(std::span<const ChunkNum>(bounds.data(), bounds.size()));
  if (!ranges) return std::unexpected(CompactError::invalid_value("bitfield boundaries must increase"));
  return make(std::move(*ranges), size);
}

std::string Bitfield::debug_string() const {
  return fmt::format("Bitfield {{ size: {}, ranges: {} }}", size, blobs::debug_string(ranges));
}

}  // namespace kivo::blobs
