/*
 * Encodes and decodes one observe item; size must come before ranges in both directions, since
 * nothing in the bytes marks the fields.
 */
#include "blobs/src/protocol/observe.hpp"

namespace kivo::blobs {

void ObserveItem::write_compact(compact::Writer& w) const {
  w.varint(size);
  compact::Codec<ChunkRanges>::write(w, ranges);
}

CompactResult<ObserveItem> ObserveItem::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(uint64_t size, r.u64());
  KIVO_COMPACT_TRY(ChunkRanges ranges, compact::Codec<ChunkRanges>::read(r));
  return ObserveItem{size, std::move(ranges)};
}

}  // namespace kivo::blobs
