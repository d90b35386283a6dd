// The share loop's per-receiver progress, with the time given by the test.
#include "transfer/src/lib/share_progress.hpp"

#include <gtest/gtest.h>

namespace kivo::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressTable::Clock;

// What a request's tracker reports: connection, request, bytes it still has to send.
ProgressReport at(uint64_t connection, uint64_t request, uint64_t remaining) {
  return ProgressReport{.connection = connection, .request = request, .remaining = remaining};
}

TEST(ProgressTable, HoldsBackANewRequestButNeverItsEnd) {
  ProgressTable table(100, 3);
  const Clock::time_point t0{};
  table.connected(7);
  EXPECT_EQ(table.report(at(7, 1, 60), t0), std::nullopt) << "the first report of a new request waits";
  EXPECT_EQ(table.report(at(7, 1, 50), t0 + 200ms), std::nullopt);
  auto later = table.report(at(7, 1, 40), t0 + 201ms);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->done, 60u);
  EXPECT_EQ(later->total, 100u);
  EXPECT_EQ(later->files, 3u);
  // A second request restarts the wait; its end is shown at once.
  EXPECT_EQ(table.report(at(7, 2, 30), t0 + 300ms), std::nullopt);
  auto sum_of_both = table.report(at(7, 2, 30), t0 + 501ms);
  ASSERT_TRUE(sum_of_both);
  EXPECT_EQ(sum_of_both->done, 30u);
  table.report(at(7, 1, 0), t0 + 502ms);
  auto done = table.report(at(7, 2, 0), t0 + 503ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->done, 100u);
}

TEST(ProgressTable, ReceiversAreCountedApart) {
  ProgressTable table(100, 1);
  const Clock::time_point t0{};
  table.connected(1);
  table.connected(2);
  table.report(at(1, 0, 10), t0);
  table.report(at(2, 0, 90), t0);
  auto one = table.report(at(1, 0, 0), t0 + 1ms);
  auto two = table.report(at(2, 0, 80), t0 + 1s);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->done, 100u);
  EXPECT_EQ(two->done, 20u);
  // More left to send than the share holds (a request that asks for more than the files) is 0.
  auto over = table.report(at(2, 1, 500), t0 + 2s);
  EXPECT_EQ(over, std::nullopt);
  auto over_later = table.report(at(2, 1, 500), t0 + 3s);
  ASSERT_TRUE(over_later);
  EXPECT_EQ(over_later->done, 0u);
}

TEST(ProgressTable, AReportAfterTheCloseLeavesNoRecord) {
  ProgressTable table(100, 1);
  const Clock::time_point t0{};
  table.connected(4);
  table.report(at(4, 0, 50), t0);
  EXPECT_EQ(table.records(), 1u);
  table.closed(4);
  EXPECT_EQ(table.records(), 0u);
  // The request's last reports were still on their way when the connection closed.
  EXPECT_EQ(table.report(at(4, 0, 0), t0 + 1s), std::nullopt);
  EXPECT_EQ(table.report(at(4, 0, 20), t0 + 2s), std::nullopt);
  EXPECT_EQ(table.records(), 0u);
  // A connection never announced gets no record either.
  EXPECT_EQ(table.report(at(9, 0, 0), t0), std::nullopt);
  EXPECT_EQ(table.records(), 0u);
}

}  // namespace
}  // namespace kivo::transfer
