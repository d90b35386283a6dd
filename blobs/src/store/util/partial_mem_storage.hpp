#pragma once
// `PartialMemStorage`: a partial blob held in memory while one write batch runs. A batch that
// starts from nothing writes here first; by the end of the batch the blob is either complete
// (small enough to keep inline) or moved to its files, so this never outlives the batch.
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/store/util/sparse_mem_file.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::store::util {

// The size claim to keep for the sizes file: the claim made with the leaf of the highest offset.
struct SizeInfo {
  // Byte offset of the leaf with the highest offset written so far.
  uint64_t offset = 0;
  // The blob size claimed by the batch that wrote that leaf.
  uint64_t size = 0;
  friend bool operator==(const SizeInfo&, const SizeInfo&) = default;
};

struct PartialMemStorage {
  // Blob bytes, each at its own offset.
  SparseMemFile data;
  // 64-byte parent pairs, each at pre-order offset x 64 (the outboard file's layout).
  SparseMemFile outboard;
  SizeInfo size;
  // Size as known and chunks present. Not touched by write_batch: the caller merges it.
  Bitfield bitfield;

  // Writes the leaves into `data` and the parents (of the tree of `claimed_size`) into
  // `outboard`; parents without a stored pair are skipped. The first failing write ends the batch.
  io::Result<void> write_batch(uint64_t claimed_size, std::span<const tree::TreeContentItem> batch);
};

}  // namespace kivo::blobs::store::util
