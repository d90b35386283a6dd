/*
 * Computes BLAKE3 chaining values for chunks, chunk groups and whole subtrees by calling the
 * library's compression and many-input functions directly. hash_subtree splits long input
 * recursively, hashes runs of up to 16 chunks in one batch and folds the values pairwise until two
 * are left for parent_cv to join. hash_full_groups does the same folding for many equal groups at
 * once. Chunk counters must match the position in the blob, and the root flag belongs to the final
 * compression alone.
 */
#include "tree/src/hash.hpp"

#include <algorithm>
#include <bit>

#include "tree/src/detail/blake3_batch.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
extern "C" {
#include "blake3.h"
#include "blake3_impl.h"
}
#pragma GCC diagnostic pop

namespace kivo::tree {

namespace {

constexpr size_t kChunk = BLAKE3_CHUNK_LEN;
constexpr size_t kBlock = BLAKE3_BLOCK_LEN;

Blake3Cv cv_from_words(const uint32_t words[8]) {
  Blake3Cv cv;
  store_cv_words(cv.bytes.data(), const_cast<uint32_t*>(words));
  return cv;
}

}  // namespace

HashPair parse_hash_pair(std::span<const uint8_t, 64> bytes) {
  return {Blake3Cv::from_span(bytes.subspan<0, 32>()), Blake3Cv::from_span(bytes.subspan<32, 32>())};
}

void write_hash_pair(const HashPair& pair, std::span<uint8_t, 64> out) {
  std::memcpy(out.data(), pair.left.data(), 32);
  std::memcpy(out.data() + 32, pair.right.data(), 32);
}

Blake3Cv blake3(std::span<const uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Blake3Cv out;
  blake3_hasher_finalize(&h, out.bytes.data(), out.bytes.size());
  return out;
}

namespace detail {

void hash_full_chunks(const uint8_t* data, size_t count, uint64_t first_chunk, uint8_t* out) {
  constexpr size_t kBatch = 128;
  const uint8_t* inputs[kBatch];
  while (count > 0) {
    size_t n = std::min(count, kBatch);
    for (size_t i = 0; i < n; ++i) inputs[i] = data + i * kChunk;
    // The library steps the counter by one per input (the true argument), so input i is hashed at
    // first_chunk + i. first_chunk must therefore advance together with data and out after each
    // batch of at most 128.
    blake3_hash_many(inputs, n, kChunk / kBlock, IV, first_chunk, true, 0, CHUNK_START, CHUNK_END,
                     out);
    data += n * kChunk;
    out += n * 32;
    first_chunk += n;
    count -= n;
  }
}

Blake3Cv hash_chunk(const uint8_t* data, size_t len, uint64_t chunk, bool is_root) {
  uint32_t cv[8];
  std::copy(IV, IV + 8, cv);
  // An empty chunk is still one (empty) block.
  size_t blocks = len == 0 ? 1 : (len + kBlock - 1) / kBlock;
  for (size_t i = 0; i < blocks; ++i) {
    bool last = i + 1 == blocks;
    // For len 1000 there are 16 blocks and the last holds 1000 - 15 * 64 = 40 bytes; for len 0 the
    // single block has length 0.
    size_t block_len = last ? len - i * kBlock : kBlock;
    uint8_t flags = 0;
    if (i == 0) flags |= CHUNK_START;
    if (last) flags |= CHUNK_END | (is_root ? ROOT : 0);
    if (block_len == kBlock) {
      blake3_compress_in_place(cv, data + i * kBlock, kBlock, chunk, flags);
    } else {
      // A short block is zero-padded, but its true length goes into the compression, so padding
      // and real zero bytes hash differently.
      uint8_t block[kBlock] = {};
      if (block_len > 0) std::memcpy(block, data + i * kBlock, block_len);
      blake3_compress_in_place(cv, block, static_cast<uint8_t>(block_len), chunk, flags);
    }
  }
  return cv_from_words(cv);
}

void merge_pairs(uint8_t* cvs, size_t count, uint8_t* scratch) {
  constexpr size_t kBatch = 128;
  const uint8_t* inputs[kBatch];
  size_t pairs = count / 2;
  for (size_t done = 0; done < pairs;) {
    size_t n = std::min(pairs - done, kBatch);
    for (size_t i = 0; i < n; ++i) inputs[i] = cvs + (done + i) * 64;
    // Each parent is one 64-byte block at counter 0, not stepped, because BLAKE3 parents carry no
    // position.
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, scratch + done * 32);
    done += n;
  }
  std::memcpy(cvs, scratch, pairs * 32);
}

void hash_full_groups(const uint8_t* data, size_t groups, uint64_t first_chunk,
                      uint8_t block_size, uint8_t* scratch, uint8_t* out) {
  size_t chunks = groups << block_size;
  if (block_size == 0) {
    hash_full_chunks(data, chunks, first_chunk, out);
    return;
  }
  uint8_t* cvs = scratch;
  // The 48 scratch bytes per chunk split into 32 for the chunk values and 16 for the first and
  // largest merge, which yields half as many values.
  uint8_t* tmp = scratch + chunks * 32;
  hash_full_chunks(data, chunks, first_chunk, cvs);
  // Each group is a perfect subtree, so merging adjacent pairs across the whole run, block_size
  // times, never mixes two groups.
  size_t count = chunks;
  for (uint8_t level = 0; level + 1 < block_size; ++level) {
    merge_pairs(cvs, count, tmp);
    count /= 2;
  }
  // The last merge takes out as its scratch, so the group values land there directly. With
  // block_size 4 a group goes 16, 8, 4, 2 in the loop and to 1 here.
  merge_pairs(cvs, count, out);
}

}  // namespace detail

Blake3Cv HashMode::hash_subtree(uint64_t start_chunk, std::span<const uint8_t> data, bool is_root) {
  size_t n = data.size();
  if (n <= kChunk) return detail::hash_chunk(data.data(), n, start_chunk, is_root);
  uint64_t chunks = (n + kChunk - 1) / kChunk;
  // The fixed buffers below hold 16 values, so longer input is split first: 20 chunks become 16
  // and 4, 32 become 16 and 16.
  if (chunks > 16) {
    // Left subtree: the largest power of two of chunks below the count, as in BLAKE3.
    uint64_t left_chunks = std::bit_floor(chunks - 1);
    size_t split = static_cast<size_t>(left_chunks * kChunk);
    Blake3Cv left = hash_subtree(start_chunk, data.first(split), false);
    Blake3Cv right = hash_subtree(start_chunk + left_chunks, data.subspan(split), false);
    return parent_cv(left, right, is_root);
  }
  alignas(64) uint8_t cvs[16 * 32];
  alignas(64) uint8_t scratch[8 * 32];
  size_t full = n / kChunk;
  size_t rest = n % kChunk;
  detail::hash_full_chunks(data.data(), full, start_chunk, cvs);
  if (rest != 0) {
    Blake3Cv last = detail::hash_chunk(data.data() + full * kChunk, rest, start_chunk + full, false);
    std::memcpy(cvs + full * 32, last.data(), 32);
  }
  // Merging adjacent pairs from the left, carrying an odd last value up, gives exactly BLAKE3's
  // tree (left subtree = largest power of two below the count).
  size_t count = static_cast<size_t>(chunks);
  // Stops at two values because the final join may need the root flag, which merge_pairs does not
  // set. Five chunks go 5, 3, 2.
  while (count > 2) {
    size_t pairs = count / 2;
    bool odd = count % 2 != 0;
    detail::merge_pairs(cvs, pairs * 2, scratch);
    // merge_pairs rewrote just the first pairs values, so the odd one is still intact at its old
    // index.
    if (odd) std::memmove(cvs + pairs * 32, cvs + (count - 1) * 32, 32);
    count = pairs + (odd ? 1 : 0);
  }
  HashPair pair = parse_hash_pair(std::span<const uint8_t, 64>(cvs, 64));
  return parent_cv(pair.left, pair.right, is_root);
}

Blake3Cv HashMode::parent_cv(const Blake3Cv& left, const Blake3Cv& right, bool is_root) {
  alignas(64) uint8_t block[kBlock];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  uint32_t cv[8];
  std::copy(IV, IV + 8, cv);
  blake3_compress_in_place(cv, block, kBlock, 0, PARENT | (is_root ? ROOT : 0));
  return cv_from_words(cv);
}

}  // namespace kivo::tree
