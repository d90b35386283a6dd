/*
 * Produces repeatable input and the hashes that the tests expect from the library. subtree()
 * splits its span recursively down to single chunks, chunk() feeds a chunk's 64-byte blocks
 * through compress() one after another, and parent() joins two child values with one call of the
 * same function. Only the outermost call may be given the root flag; values inside a tree are made
 * without it.
 */
#pragma once
// Helpers of the tree tests: seeded data, an independent BLAKE3 tree written straight from the
// BLAKE3 definition (it shares no code with the library), and hex text.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "tree/src/hash.hpp"

namespace kivo::tree::test {

// The same size and seed give the same bytes on one platform. Each tail byte costs a full draw:
// for n = 11, one draw fills bytes 0 to 7 and three more fill 8 to 10, so a shorter result need
// not be a prefix of a longer one.
inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

inline std::string hex(std::span<const uint8_t> b) { return hex_encode(b); }
inline std::string hex(const Blake3Cv& cv) { return hex(cv.span()); }

// ---- reference BLAKE3 tree ----
namespace ref {

inline constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
inline constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
enum : uint32_t { CHUNK_START = 1, CHUNK_END = 2, PARENT = 4, ROOT = 8 };

inline void g(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x; s[d] = std::rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];     s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y; s[d] = std::rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];     s[b] = std::rotr(s[b] ^ s[c], 7);
}

// The compression function; returns the new chaining value (first 8 output words).
inline std::array<uint32_t, 8> compress(const std::array<uint32_t, 8>& cv, const uint8_t block[64],
                                        uint64_t counter, uint32_t len, uint32_t flags) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
           uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
  uint32_t s[16] = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                    kIv[0], kIv[1], kIv[2], kIv[3], uint32_t(counter), uint32_t(counter >> 32), len, flags};
  for (int r = 0; r < 7; ++r) {
    // The first four calls mix the columns of the 4x4 state, the next four its diagonals.
    g(s, 0, 4, 8, 12, m[0], m[1]);  g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]); g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]); g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]); g(s, 3, 4, 9, 14, m[14], m[15]);
    uint32_t p[16];
    // Goes through a second array because permuting in place would overwrite words still to be
    // read.
    for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
    std::memcpy(m, p, sizeof m);
  }
  std::array<uint32_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = s[i] ^ s[i + 8];
  return out;
}

inline Blake3Cv to_cv(const std::array<uint32_t, 8>& w) {
  Blake3Cv cv;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) cv.bytes[4 * i + j] = uint8_t(w[i] >> (8 * j));
  return cv;
}
inline std::array<uint32_t, 8> to_words(const Blake3Cv& cv) {
  std::array<uint32_t, 8> w;
  for (int i = 0; i < 8; ++i)
    w[i] = uint32_t(cv.bytes[4 * i]) | uint32_t(cv.bytes[4 * i + 1]) << 8 |
           uint32_t(cv.bytes[4 * i + 2]) << 16 | uint32_t(cv.bytes[4 * i + 3]) << 24;
  return w;
}

inline Blake3Cv chunk(std::span<const uint8_t> d, uint64_t counter, bool root) {
  std::array<uint32_t, 8> cv;
  std::copy(kIv, kIv + 8, cv.begin());
  // Empty input still takes one block, all padding with length 0; 65 bytes take two, the second
  // with length 1.
  size_t blocks = d.empty() ? 1 : (d.size() + 63) / 64;
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t block[64] = {};
    size_t len = std::min<size_t>(64, d.size() - i * 64);
    if (len) std::memcpy(block, d.data() + i * 64, len);
    // A chunk of one block gets both the start and the end flag. The root flag goes on the last
    // block only, as the earlier ones just pass on a chaining value.
    uint32_t flags = (i == 0 ? CHUNK_START : 0) | (i + 1 == blocks ? CHUNK_END | (root ? ROOT : 0) : 0);
    cv = compress(cv, block, counter, uint32_t(len), flags);
  }
  return to_cv(cv);
}

inline Blake3Cv parent(const Blake3Cv& l, const Blake3Cv& r, bool root) {
  uint8_t block[64];
  std::memcpy(block, l.data(), 32);
  std::memcpy(block + 32, r.data(), 32);
  std::array<uint32_t, 8> iv;
  std::copy(kIv, kIv + 8, iv.begin());
  // A parent starts from the IV with counter 0, so its value does not depend on its position; only
  // chunks carry one.
  return to_cv(compress(iv, block, 0, 64, PARENT | (root ? ROOT : 0)));
}

// Chaining value of the subtree of `d` starting at chunk `start`, by the definition: the left
// subtree holds the largest power of two of chunks below the count.
inline Blake3Cv subtree(uint64_t start, std::span<const uint8_t> d, bool root) {
  if (d.size() <= 1024) return chunk(d, start, root);
  uint64_t chunks = (d.size() + 1023) / 1024;
  // Subtracting one makes an exact power of two split in half: 16 chunks give 8 and 8, 17 give 16
  // and 1, 98 give 64 and 34.
  uint64_t left = std::bit_floor(chunks - 1);
  // The right half starts at start + left so that its chunks keep their index in the whole blob,
  // which goes into their hashes.
  return parent(subtree(start, d.first(left * 1024), false),
                subtree(start + left, d.subspan(left * 1024), false), root);
}

}  // namespace ref
}  // namespace kivo::tree::test
