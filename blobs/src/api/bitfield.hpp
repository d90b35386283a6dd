#pragma once
// What the store holds of one blob: its size as far as known and the 1024-byte chunks present.
// A plain value: no I/O, no locking.
//
// With n the size and chunks(n) = ceil(n / 1024):
// - validated: the chunk holding the last byte is present (n > 0), or the ranges are all (n = 0);
// - complete: [0, chunks(n)) is present (n > 0), or the ranges are all (n = 0).
// So size 0 with all chunks is the empty blob, and size 0 with anything else means "no size
// known". A size above 0 whose last chunk is absent is claimed, not verified.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "blobs/src/protocol/range_spec.hpp"
#include "blobs/src/util/compact.hpp"

namespace kivo::blobs {

struct BitfieldStatus {
  bool complete = false;
  // The size when it is validated.
  std::optional<uint64_t> validated_size;
  friend bool operator==(const BitfieldStatus&, const BitfieldStatus&) = default;
};

// What `Bitfield::update` did.
struct BitfieldUnchanged {
  BitfieldStatus status;  // before (and after) the update
  friend bool operator==(const BitfieldUnchanged&, const BitfieldUnchanged&) = default;
};
struct BitfieldRangesChanged {
  BitfieldStatus status;  // after the update, the same as before
  friend bool operator==(const BitfieldRangesChanged&, const BitfieldRangesChanged&) = default;
};
struct BitfieldStatusChanged {
  BitfieldStatus old_status;
  BitfieldStatus new_status;
  friend bool operator==(const BitfieldStatusChanged&, const BitfieldStatusChanged&) = default;
};
using BitfieldChange = std::variant<BitfieldUnchanged, BitfieldRangesChanged, BitfieldStatusChanged>;

namespace bitfield {
// True when `ranges` holds the last chunk of a blob of `size` bytes. `size` must be above 0.
bool is_validated(uint64_t size, const ChunkRanges& ranges);
}  // namespace bitfield

struct Bitfield {
  // The blob's size in bytes as far as known.
  uint64_t size = 0;
  // The chunks present.
  ChunkRanges ranges;

  // The canonical bitfield for these ranges and size: for a size above 0, a complete bitfield has
  // the ranges all, and a validated one an open last range (the range holding the last chunk
  // continues to infinity). Size 0 keeps the ranges given.
  static Bitfield make(ChunkRanges ranges, uint64_t size);
  // Size 0, no chunks: what the store reports for a blob it does not have.
  static Bitfield empty() { return {}; }
  // Every chunk of a blob of `size` bytes.
  static Bitfield complete(uint64_t size) { return make(ChunkRanges::all(), size); }

  bool is_complete() const;
  bool is_validated() const;
  // Size 0 and no chunks.
  bool is_empty() const { return size == 0 && ranges.is_empty(); }
  BitfieldStatus status() const;

  // Size by the size rule, ranges the symmetric difference; not canonicalised. What an observer
  // is sent between two successive values.
  static Bitfield diff(const Bitfield& a, const Bitfield& b);
  // The canonical union of two observed values, size by the size rule: the size of the value
  // whose ranges reach further (an open range reaches furthest), the larger size on a tie.
  static Bitfield combine(Bitfield a, Bitfield b);
  // The value that changes nothing when combined: `is_empty`.
  bool is_neutral() const { return is_empty(); }
  // Merges `other` into this value (canonically) and says what changed. Leaves this value
  // untouched when the merge changes neither the size nor the boundary list.
  BitfieldChange update(const Bitfield& other);

  // The bitfield file form: the count k = 1 + boundaries as a varint, then the size and each
  // boundary as varints. Appends to `out`; never fails.
  void serialize(std::vector<uint8_t>& out) const;
  // Reads that form from the front of `input` (bytes after it are not examined) and
  // canonicalises. `EndOfInput` or `VarintTooLong` for a malformed number, `InvalidValue` for a
  // count of 0 or boundaries that do not strictly increase.
  static CompactResult<Bitfield> deserialize(std::span<const uint8_t> input);

  // "Bitfield { size: 5000, ranges: {0..4} }"
  std::string debug_string() const;

  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};

}  // namespace kivo::blobs
