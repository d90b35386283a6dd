#pragma once
// Range helpers of the tree walks: cutting a chunk range set to one blob, splitting it at a
// node's middle, and rounding byte ranges to chunks. They take and return borrowed sub-lists of
// a sorted boundary list and never copy boundaries (except the two owned variants). Also the
// encoding of a partly selected chunk group, which recurses inside one group.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "tree/src/chunk_num.hpp"
#include "tree/src/chunk_tree.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::tree {

// The shared list holding the single boundary 0: every chunk.
ChunkRangesRef all_ranges();
// A list selects everything exactly when it is one boundary and that boundary is 0.
constexpr bool is_all(ChunkRangesRef r) { return r.size() == 1 && r[0] == ChunkNum(0); }

// A prefix of `ranges` for a blob of `size` bytes. Whenever the list selects anything at or beyond
// the blob's last chunk, the result selects that last chunk: through an open range covering it,
// or through a single start boundary beyond the end, which the walks follow down the rightmost
// path. So a request past the end receives, and proves, the real size.
ChunkRangesRef truncate_ranges(ChunkRangesRef ranges, uint64_t size);
// The same cut applied to an owned set.
void truncate_ranges_owned(ChunkRanges& ranges, uint64_t size);

// Splits `ranges` between the two halves of a subtree that starts at chunk `start` and whose
// right half starts at chunk `mid`. A half that selects all of itself comes back as the all
// list, so `is_all` recognises it.
std::pair<ChunkRangesRef, ChunkRangesRef> split_inner(ChunkRangesRef ranges, ChunkNum start,
                                                      ChunkNum mid);
// `split_inner` at a chunk-level node's first and middle chunk.
std::pair<ChunkRangesRef, ChunkRangesRef> split(ChunkRangesRef ranges, TreeNode node);

// The chunk ranges covering a list of byte boundaries (start, end, start, ...; an odd count
// leaves the last range open): each [s, e) becomes [floor(s / 1024), ceil(e / 1024)).
ChunkRanges round_up_to_chunks(std::span<const uint64_t> byte_boundaries);

// Encodes a partly selected chunk group (or part of one) starting at `start_chunk`: appends to
// `out`, in pre-order, the inner parents on the way to the selected chunks (with node 0) and one
// `Leaf` per selected chunk, and returns the chaining value of all of `data` (as the root when
// `is_root`). No parent is appended for a subtree whose list is empty, nor for a fully selected
// one below `min_level`. Every value is computed whatever the selection, so the caller can
// check the group before sending any of `out`.
Blake3Cv traverse_selected_rec_impl(ChunkNum start_chunk, const Bytes& data, bool is_root,
                                    ChunkRangesRef ranges, uint32_t min_level,
                                    std::vector<EncodedItem>& out);

}  // namespace kivo::tree
