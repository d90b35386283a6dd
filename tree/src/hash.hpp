#pragma once
// The two hashing primitives of the tree, in BLAKE3's plain (unkeyed) mode: the chaining value of
// an aligned run of chunks, and the parent of two chaining values. Either can be finalised as the
// root, whose value is then the BLAKE3 hash of the whole blob.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

namespace kivo::tree {

// A 32-byte BLAKE3 chaining value, or a root hash. A plain value; blobs' `Hash` converts to and
// from it through `bytes`.
struct Blake3Cv {
  std::array<uint8_t, 32> bytes{};

  constexpr Blake3Cv() = default;
  constexpr explicit Blake3Cv(const std::array<uint8_t, 32>& b) : bytes(b) {}
  static Blake3Cv from_span(std::span<const uint8_t, 32> b) {
    Blake3Cv cv;
    std::memcpy(cv.bytes.data(), b.data(), 32);
    return cv;
  }
  const uint8_t* data() const { return bytes.data(); }
  std::span<const uint8_t, 32> span() const { return std::span<const uint8_t, 32>(bytes); }

  friend constexpr auto operator<=>(const Blake3Cv&, const Blake3Cv&) = default;
};

// The left and right child values of a parent, 64 bytes on the wire and in outboards.
struct HashPair {
  Blake3Cv left;
  Blake3Cv right;
  friend constexpr bool operator==(const HashPair&, const HashPair&) = default;
};

// 64 bytes: the first 32 are the left value, the last 32 the right one.
HashPair parse_hash_pair(std::span<const uint8_t, 64> bytes);
void write_hash_pair(const HashPair& pair, std::span<uint8_t, 64> out);

struct HashMode {
  // Chaining value of `data` as the subtree that starts at chunk `start_chunk`: one chunk (the
  // last one may be short), a chunk group, or any aligned run of chunks forming one subtree.
  // With `is_root` (only for a subtree that is the whole blob, start 0) it is the BLAKE3 hash of
  // the data.
  static Blake3Cv hash_subtree(uint64_t start_chunk, std::span<const uint8_t> data, bool is_root);
  // Parent of two children, finalised as the root when `is_root`.
  static Blake3Cv parent_cv(const Blake3Cv& left, const Blake3Cv& right, bool is_root);
};

// The BLAKE3 hash of `data` (the public one-shot hasher).
Blake3Cv blake3(std::span<const uint8_t> data);

}  // namespace kivo::tree
