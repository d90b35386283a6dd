#pragma once
// Helpers of the store tests: seeded blobs with their hash and outboard, the verified items of
// chunk ranges of a blob (as a download would deliver them), and file inspection.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/hash.hpp"
#include "tree/src/io/items.hpp"
#include "tree/src/io/mixed.hpp"
#include "tree/src/io/outboard.hpp"

namespace kivo::blobs::test {

inline std::vector<uint8_t> seeded_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

inline ChunkRanges chunks(uint64_t a, uint64_t b) { return ChunkRanges::range(tree::ChunkNum(a), tree::ChunkNum(b)); }
inline ChunkRanges chunks_from(uint64_t a) { return ChunkRanges::from(tree::ChunkNum(a)); }

// A blob of seeded bytes with its hash and pre-order outboard.
struct TestBlob {
  explicit TestBlob(size_t size, uint64_t seed = 1)
      : data(seeded_bytes(size, seed)),
        outboard(tree::PreOrderMemOutboard::create(data.span())) {
    hash = Hash(outboard.root().bytes);
  }
  uint64_t size() const { return data.size(); }

  // The verified items of `ranges`, in stream order, as a download feeds them to the store.
  std::vector<tree::TreeContentItem> items(const ChunkRanges& ranges) const {
    tree::SharedBytesReader reader(data);
    tree::ValidatedEncoder encoder(reader, outboard, ranges);
    std::vector<tree::TreeContentItem> out;
    while (auto item = encoder.next()) {
      if (auto* p = std::get_if<tree::Parent>(&*item)) out.emplace_back(*p);
      else if (auto* l = std::get_if<tree::Leaf>(&*item)) out.emplace_back(*l);
    }
    return out;
  }

  Bytes data;
  tree::PreOrderMemOutboard outboard;
  Hash hash;
};

// The chunks a leaf covers: ceil(offset / 1024) to ceil(end / 1024).
inline ChunkRanges leaf_chunks(const tree::Leaf& leaf) {
  uint64_t a = (leaf.offset + 1023) / 1024;
  uint64_t b = (leaf.offset + leaf.data.size() + 1023) / 1024;
  return a < b ? chunks(a, b) : ChunkRanges();
}

// The bitfield a verified import hands to a write batch: the claimed size and the chunks of the
// batch's leaves, not canonicalised.
inline Bitfield batch_bitfield(uint64_t size, const std::vector<tree::TreeContentItem>& batch) {
  Bitfield b;
  b.size = size;
  for (const auto& item : batch)
    if (const auto* leaf = std::get_if<tree::Leaf>(&item)) b.ranges |= leaf_chunks(*leaf);
  return b;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file names in a folder, sorted.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kivo::blobs::test

// Fatal checks inside a coroutine (gtest's ASSERT_* use a plain return): record the failure and
// leave the coroutine.
#define CO_ASSERT_TRUE(cond)                   \
  do {                                         \
    if (!static_cast<bool>(cond)) {            \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                               \
    }                                          \
  } while (0)
#define CO_ASSERT_FALSE(cond) CO_ASSERT_TRUE(!(cond))
#define CO_ASSERT_EQ(a, b)          \
  do {                              \
    EXPECT_EQ(a, b);                \
    if (!((a) == (b))) co_return;   \
  } while (0)

// Awaits `expr` into a new variable `var`, building the operation in a statement of its own: g++
// 12 destroys temporaries inside a co_await expression twice.
#define AWAIT(var, expr)     \
  auto var##_op_ = (expr);   \
  auto var = co_await std::move(var##_op_)
