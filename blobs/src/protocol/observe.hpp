#pragma once
// What the serving side streams back for an observe request: first the blob's current state,
// then each change as the difference from the state before (`Bitfield::diff`), empty differences
// skipped. Each item travels length-prefixed: its encoded size as a varint, then the item.
#include <cstdint>
#include <vector>

#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/protocol/range_spec.hpp"
#include "blobs/src/util/compact.hpp"

namespace kivo::blobs {

struct ObserveItem {
  // The blob's size as far as known.
  uint64_t size = 0;
  // The chunks present (first item) or changed (later items).
  ChunkRanges ranges;

  static ObserveItem from(const Bitfield& bitfield) { return {bitfield.size, bitfield.ranges}; }
  Bitfield to_bitfield() const { return Bitfield{size, ranges}; }

  // Compact form: the size as a varint, then the boundary count and each boundary as a varint,
  // absolute values.
  void write_compact(compact::Writer& w) const;
  static CompactResult<ObserveItem> read_compact(compact::Reader& r);
  // Appends the item's encoded size as a varint, then the item: its form on the stream.
  void encode_length_prefixed(std::vector<uint8_t>& out) const { compact::encode_length_prefixed(*this, out); }

  friend bool operator==(const ObserveItem&, const ObserveItem&) = default;
};

}  // namespace kivo::blobs
