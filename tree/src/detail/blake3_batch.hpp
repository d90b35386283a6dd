#pragma once
// Many chunks or parents per call through BLAKE3's SIMD entry points. The chunk chaining values
// of a run of full chunks are computed 16 lanes at a time (AVX-512 here) at their chunk counters;
// parents are merged level by level, also many at once. This is where nearly all CPU time of
// hashing a blob goes.
#include <cstddef>
#include <cstdint>

#include "tree/src/hash.hpp"

namespace kivo::tree::detail {

// Non-root chaining values of `count` full 1024-byte chunks at `data`, the first at chunk
// counter `first_chunk`. Writes count * 32 bytes to `out`.
void hash_full_chunks(const uint8_t* data, size_t count, uint64_t first_chunk, uint8_t* out);

// Chaining value of one chunk of at most 1024 bytes (also 0 bytes) at `chunk`.
Blake3Cv hash_chunk(const uint8_t* data, size_t len, uint64_t chunk, bool is_root);

// Replaces `count` adjacent chaining values at `cvs` (count * 32 bytes) by the non-root parents
// of each adjacent pair, in place; count must be even. `scratch` holds count / 2 * 32 bytes.
void merge_pairs(uint8_t* cvs, size_t count, uint8_t* scratch);

// Non-root chaining values of `groups` whole groups of 2^block_size chunks each, starting at
// chunk `first_chunk` (a multiple of the group size). `scratch` is a caller-owned buffer of
// groups * 2^block_size * 48 bytes; the group values are written to `out`, groups * 32 bytes.
void hash_full_groups(const uint8_t* data, size_t groups, uint64_t first_chunk,
                      uint8_t block_size, uint8_t* scratch, uint8_t* out);

}  // namespace kivo::tree::detail
