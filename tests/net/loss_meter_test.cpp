// How many copies of each packet a path gets for the loss measured on it.
#include <gtest/gtest.h>

#include <vector>

#include "net/detail/loss_meter.hpp"

namespace kivo::net::detail {
namespace {

// Feeds `meter` reports of 1000 packets each at the given loss rates (per mille), counting from
// where it stands; returns the copies after each report.
std::vector<int> feed(LossMeter& meter, uint64_t& sent, uint64_t& received, std::vector<int> per_mille) {
  std::vector<int> copies;
  for (int loss : per_mille) {
    sent += 1000;
    received += 1000 - loss;
    meter.report(sent, received);
    copies.push_back(meter.copies());
  }
  return copies;
}

TEST(LossMeter, CopiesFollowTheLossWithoutSwitchingBackAndForth) {
  struct Case {
    const char* name;
    std::vector<int> per_mille;  // loss of each stretch of 1000 packets
    std::vector<int> copies;     // copies after each
  };
  const Case cases[] = {
      {"a clean path never gets copies", {0, 0, 5, 10, 0}, {1, 1, 1, 1, 1}},
      {"congestion's own small losses are left alone", {20, 25, 20, 25}, {1, 1, 1, 1}},
      {"ten percent: two copies at the first figure", {100, 100, 100}, {2, 2, 2}},
      {"twenty percent: three", {200, 200}, {3, 3}},
      {"loss near the threshold keeps the copies", {100, 25, 20, 25, 20}, {2, 2, 2, 2, 2}},
      {"a path that heals drops them again", {100, 0, 0, 0, 0}, {2, 2, 2, 1, 1}},
      {"from three back to two, then one", {250, 50, 50, 0, 0, 0}, {3, 3, 3, 2, 2, 1}},
      {"one bad stretch turns copies on for a while", {0, 0, 60, 0, 0, 0}, {1, 1, 2, 2, 1, 1}},
  };
  for (const auto& c : cases) {
    LossMeter meter;
    uint64_t sent = 7, received = 3;  // counts need not start at zero
    meter.report(sent, received);    // the first answer only sets the mark
    EXPECT_EQ(feed(meter, sent, received, c.per_mille), c.copies) << c.name;
  }
}

TEST(LossMeter, MeasuresOnlyStretchesLongEnoughAndStartsOverWhenCountsGoBack) {
  LossMeter meter;
  meter.report(0, 0);
  // 40 packets, all lost, in two short stretches: too little to go on, so they add up.
  meter.report(20, 0);
  meter.report(40, 0);
  EXPECT_EQ(meter.copies(), 1);
  EXPECT_EQ(meter.loss(), 0);
  meter.report(100, 60);  // 100 packets since the mark, 40 lost
  EXPECT_DOUBLE_EQ(meter.loss(), 0.4);
  EXPECT_EQ(meter.copies(), 3);

  // An answer from before the last one, or a peer whose count started over, sets a new mark and
  // changes nothing.
  meter.report(90, 60);
  EXPECT_DOUBLE_EQ(meter.loss(), 0.4);
  meter.report(1090, 1060);  // measured from (90, 60): none lost
  EXPECT_DOUBLE_EQ(meter.loss(), 0.2);
  // More received than sent (copies that arrived after the probe was counted) is no loss.
  meter.report(2090, 2100);
  EXPECT_DOUBLE_EQ(meter.loss(), 0.1);
}

}  // namespace
}  // namespace kivo::net::detail
