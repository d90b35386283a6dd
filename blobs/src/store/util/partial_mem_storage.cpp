/*
 * Applies a batch of tree items to the in-memory blob in order: a leaf goes to `data` at its own
 * offset, a parent pair to the slot that the tree's geometry gives its node.
 */
#include "blobs/src/store/util/partial_mem_storage.hpp"

#include <stdexcept>
#include <variant>

#include "tree/src/chunk_tree.hpp"

namespace kivo::blobs::store::util {

io::Result<void> PartialMemStorage::write_batch(uint64_t claimed_size,
                                                std::span<const tree::TreeContentItem> batch) {
  tree::ChunkTree geometry(claimed_size, tree::kBlockSize);
  for (const auto& item : batch) {
    if (const auto* leaf = std::get_if<tree::Leaf>(&item)) {
      // With >=, a leaf at offset 0 can replace the initial {0, 0}, and a rewrite of the highest
      // leaf takes the newer claim.
      if (leaf->offset >= size.offset) size = SizeInfo{leaf->offset, claimed_size};
      if (auto r = data.write_all_at(leaf->offset, leaf->data.span()); !r) return r;
      continue;
    }
    const auto& parent = std::get<tree::Parent>(item);
    auto offset = geometry.pre_order_offset(parent.node);
    if (!offset) continue;
    // A wrapped product would land on another pair's slot.
    if (*offset > UINT64_MAX / 64) throw std::logic_error("u64 overflow multiplying to hash pair offset");
    uint8_t pair[64];
    tree::write_hash_pair(parent.pair, std::span<uint8_t, 64>(pair));
    if (auto r = outboard.write_all_at(*offset * 64, pair); !r) return r;
  }
  return {};
}

}  // namespace kivo::blobs::store::util
