#pragma once
// Chunk numbers and chunk range sets: blobs are cut into 1024-byte chunks numbered from 0.
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>

#include "base/range_set.hpp"

namespace kivo::tree {

inline constexpr uint64_t kChunkBytes = 1024;

// Index of a 1024-byte chunk; its byte offset is the index times 1024.
struct ChunkNum {
  uint64_t value = 0;

  constexpr ChunkNum() = default;
  constexpr explicit ChunkNum(uint64_t v) : value(v) {}
  // The chunk holding byte `offset`.
  static constexpr ChunkNum full_chunks(uint64_t bytes) { return ChunkNum(bytes / kChunkBytes); }
  // The number of chunks of a blob of `bytes` bytes: ceil(bytes / 1024).
  static constexpr ChunkNum chunks(uint64_t bytes) {
    return ChunkNum(bytes / kChunkBytes + (bytes % kChunkBytes != 0 ? 1 : 0));
  }
  // Byte offset of the chunk's start; wraps like any u64 multiplication beyond 2^54 chunks.
  constexpr uint64_t to_bytes() const { return value * kChunkBytes; }

  friend constexpr auto operator<=>(ChunkNum, ChunkNum) = default;
  friend constexpr ChunkNum operator+(ChunkNum a, uint64_t b) { return ChunkNum(a.value + b); }
  friend constexpr ChunkNum operator-(ChunkNum a, uint64_t b) { return ChunkNum(a.value - b); }
};

// A set of chunk numbers as half-open ranges.
using ChunkRanges = RangeSet<ChunkNum>;

struct ChunkRangesExt {
  // The open range from the largest chunk number. Range walkers cut every range that starts at or
  // beyond a blob's last chunk down to that chunk, so this set asks for the last chunk of a blob
  // of any size (which proves its size).
  static ChunkRanges last_chunk() { return ChunkRanges::from(ChunkNum(std::numeric_limits<uint64_t>::max())); }
};

}  // namespace kivo::tree

template <> struct std::hash<kivo::tree::ChunkNum> {
  size_t operator()(kivo::tree::ChunkNum c) const noexcept { return std::hash<uint64_t>{}(c.value); }
};
