// Hashing: subtree and parent values against an independent BLAKE3 written from its definition,
// and whole-blob roots against the library's public hasher.
#include <gtest/gtest.h>

#include "tests/tree/fixtures.hpp"
#include "tree/src/hash.hpp"
#include "tree/src/io/outboard.hpp"

namespace kivo::tree {
namespace {

using test::hex;
using test::random_bytes;

// The reference itself agrees with the public hasher (so it is a fair judge below).
TEST(Hash, ReferenceMatchesPublicHasher) {
  for (size_t n : {0, 1, 64, 1024, 1025, 5000, 16385, 40000}) {
    auto d = random_bytes(n, n);
    EXPECT_EQ(hex(test::ref::subtree(0, d, true)), hex(blake3(d))) << n;
  }
  EXPECT_EQ(hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Non-root values at many chunk offsets (including counters above 2^32, which live in the high
// counter word) and every interesting length of a group, plus runs longer than a group.
TEST(Hash, SubtreeMatchesDefinitionAtEveryOffsetAndLength) {
  auto data = random_bytes(70000, 7);
  std::vector<uint64_t> starts = {0, 16, 32, 48, uint64_t{1} << 20, (uint64_t{1} << 32) + 16,
                                  (uint64_t{1} << 40) - 16};
  std::vector<size_t> lengths = {0,    1,    63,   64,   65,   1023,  1024,  1025,  2048,
                                 3000, 4096, 5000, 8192, 9216, 12345, 16383, 16384, 16385,
                                 32768, 40000, 65536, 70000};
  for (uint64_t start : starts)
    for (size_t len : lengths) {
      std::span<const uint8_t> d(data.data(), len);
      EXPECT_EQ(hex(HashMode::hash_subtree(start, d, false)), hex(test::ref::subtree(start, d, false)))
          << "start " << start << " len " << len;
    }
}

TEST(Hash, RootSubtreeIsBlake3) {
  for (size_t len : {0, 1, 1023, 1024, 1025, 16384, 16385, 50000}) {
    auto d = random_bytes(len, 100 + len);
    EXPECT_EQ(hex(HashMode::hash_subtree(0, d, true)), hex(blake3(d))) << len;
  }
}

TEST(Hash, ParentMatchesDefinition) {
  auto a = test::ref::chunk(random_bytes(1024, 1), 0, false);
  auto b = test::ref::chunk(random_bytes(1024, 2), 1, false);
  for (bool root : {false, true})
    EXPECT_EQ(hex(HashMode::parent_cv(a, b, root)), hex(test::ref::parent(a, b, root)));
  EXPECT_NE(HashMode::parent_cv(a, b, false), HashMode::parent_cv(a, b, true));
}

// The root of a whole blob, however it is computed, is the BLAKE3 hash of its bytes.
TEST(Hash, WholeBlobRootIsBlake3) {
  for (size_t size : {0, 1, 1024, 1025, 16384, 16385, 20480, 100000, 1000000}) {
    auto d = random_bytes(size, size + 11);
    Blake3Cv want = blake3(d);
    EXPECT_EQ(hex(PreOrderMemOutboard::create(d).root()), hex(want)) << size;
    std::vector<uint8_t> ob;
    VecOutboardWriter w(ob);
    auto root = compute_outboard(MemReadAt(d), d.size(), 4, w);
    ASSERT_TRUE(root) << root.error().message();
    EXPECT_EQ(hex(*root), hex(want)) << size;
  }
}

TEST(Hash, PairRoundTrip) {
  uint8_t bytes[64];
  for (int i = 0; i < 64; ++i) bytes[i] = uint8_t(i);
  HashPair p = parse_hash_pair(std::span<const uint8_t, 64>(bytes, 64));
  EXPECT_EQ(p.left.bytes[0], 0);
  EXPECT_EQ(p.right.bytes[0], 32);
  uint8_t back[64];
  write_hash_pair(p, std::span<uint8_t, 64>(back, 64));
  EXPECT_EQ(0, std::memcmp(bytes, back, 64));
}

}  // namespace
}  // namespace kivo::tree
