// The receive buffer: bytes come out in order whatever the block boundaries.
#include <gtest/gtest.h>

#include "net/detail/byte_queue.hpp"

namespace kivo::net::detail {
namespace {

constexpr size_t B = ByteQueue::kBlock;

TEST(ByteQueue, BytesComeOutInOrderAcrossBlockBoundaries) {
  // Sizes around the block size, appended and then read in pieces of another set of sizes.
  for (size_t total : {size_t(0), size_t(1), B - 1, B, B + 1, 3 * B + 17}) {
    for (size_t piece : {size_t(1), size_t(1000), B - 1, B + 1}) {
      ByteQueue q;
      std::vector<uint8_t> in(total);
      for (size_t i = 0; i < total; ++i) in[i] = static_cast<uint8_t>(i * 31 + 7);
      for (size_t at = 0; at < total; at += 1500) q.append(in.data() + at, std::min<size_t>(1500, total - at));
      ASSERT_EQ(q.size(), total);
      std::vector<uint8_t> out;
      bool use_take = false;
      while (!q.empty()) {
        size_t before = out.size();
        if (use_take) {
          Bytes b = q.take(piece);
          out.insert(out.end(), b.begin(), b.end());
        } else {
          out.resize(before + piece);
          out.resize(before + q.read(out.data() + before, piece));
        }
        ASSERT_GT(out.size(), before);
        use_take = !use_take;
      }
      EXPECT_EQ(out, in) << "total " << total << " piece " << piece;
    }
  }
}

TEST(ByteQueue, ClearDropsEverythingAndTheQueueStaysUsable) {
  ByteQueue q;
  std::vector<uint8_t> data(2 * B + 5, 9);
  q.append(data.data(), data.size());
  q.clear();
  EXPECT_TRUE(q.empty());
  uint8_t x = 42;
  q.append(&x, 1);
  EXPECT_EQ(q.take(10), Bytes::copy_from(std::span<const uint8_t>(&x, 1)));
}

}  // namespace
}  // namespace kivo::net::detail
