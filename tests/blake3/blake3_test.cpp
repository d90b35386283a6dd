// The BLAKE3 library as compiled by our build: the public hasher matches the known empty hash and
// Debian's b3sum, and the internal tree entry points link.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

extern "C" {
#include "blake3.h"
#include "blake3_impl.h"
}

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

std::string blake3_hex(const std::vector<uint8_t>& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return hex(out, sizeof out);
}

TEST(Blake3, EmptyInput) {
  EXPECT_EQ(blake3_hex({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, OneMebibyteMatchesB3sum) {
  std::mt19937_64 rng(42);
  std::vector<uint8_t> data(1 << 20);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  kivo::test::TempDir dir;
  auto file = dir / "random.bin";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());

  std::string cmd = "b3sum --no-names " + file.string();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  EXPECT_EQ(blake3_hex(data), std::string(buf, 64));
}

// One chunk hashed through the internal entry points as a root equals the public hash.
TEST(Blake3, InternalEntryPointsLink) {
  std::vector<uint8_t> chunk(BLAKE3_CHUNK_LEN, 7);
  const uint8_t* inputs[2] = {chunk.data(), chunk.data()};
  uint8_t cvs[2 * BLAKE3_OUT_LEN];
  // Two chunks at counters 0 and 1.
  blake3_hash_many(inputs, 2, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, 0, true, 0, CHUNK_START, CHUNK_END, cvs);
  // A non-root chunk chaining value differs from the root hash of the same chunk.
  EXPECT_NE(hex(cvs, 32), blake3_hex(chunk));

  uint8_t parent_block[BLAKE3_BLOCK_LEN];
  std::copy(cvs, cvs + 64, parent_block);
  uint32_t state[8];
  std::copy(IV, IV + 8, state);
  blake3_compress_in_place(state, parent_block, BLAKE3_BLOCK_LEN, 0, PARENT | ROOT);
  std::vector<uint8_t> two(chunk);
  two.insert(two.end(), chunk.begin(), chunk.end());
  uint8_t root[32];
  store_cv_words(root, state);
  EXPECT_EQ(hex(root, 32), blake3_hex(two));
}

}  // namespace
