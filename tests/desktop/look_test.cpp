// The arithmetic of the look's painted widgets.
#include "desktop/src/gui/look/geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::gui::look {
namespace {

TEST(Look, MeterCellsFitWithGapsAndNeverVanish) {
  const std::pair<float, size_t> cases[] = {
      {100.0f, 12},  // 12 * 8.5 - 2.5 = 99.5
      {99.5f, 12},  {99.4f, 11}, {6.0f, 1}, {5.0f, 1}, {0.0f, 1}, {-10.0f, 1}, {14.5f, 2}, {480.0f, 56},
  };
  for (const auto& [width, cells] : cases) EXPECT_EQ(meter_cells(width), cells) << width;
}

TEST(Look, LitCellsClampTheFraction) {
  const std::pair<float, size_t> cases[] = {
      {0.5f, 6}, {-0.2f, 0}, {1.7f, 12}, {0.0f, 0}, {1.0f, 12}, {0.99f, 11}, {std::nanf(""), 0},
  };
  for (const auto& [fraction, lit] : cases) EXPECT_EQ(lit_cells(fraction, 12), lit) << fraction;
}

TEST(Look, SweepWalksOnceEveryPeriod) {
  const std::pair<double, size_t> cases[] = {
      {0.0, 0}, {1.49, 11}, {1.5, 0}, {0.75, 6}, {3.2, 1}, {0.124, 0}, {0.125, 1},
  };
  for (const auto& [seconds, cell] : cases) EXPECT_EQ(sweep_cell(seconds, 12), cell) << seconds;
  EXPECT_EQ(sweep_cell(1.0, 1), 0u);
}

TEST(Look, TracePointsSpanTheWidthNewestOnTheRight) {
  // Only the baseline: no values, one value, nothing above zero.
  EXPECT_TRUE(trace_points({}, 0, 0, 590, 64).empty());
  const double single[] = {5.0};
  EXPECT_TRUE(trace_points(single, 0, 0, 590, 64).empty());
  const double zeros[] = {0.0, 0.0, 0.0};
  EXPECT_TRUE(trace_points(zeros, 0, 0, 590, 64).empty());

  // Values 1 and 2: the newer point 2 px above the bottom edge at the right, the older at mid-height.
  const double two[] = {1.0, 2.0};
  const auto points = trace_points(two, 10, 100, 590, 64);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_FLOAT_EQ(points[1].x, 600.0f);
  EXPECT_FLOAT_EQ(points[1].y, 100.0f + 2.0f);
  EXPECT_FLOAT_EQ(points[0].x, 600.0f - 10.0f);
  EXPECT_FLOAT_EQ(points[0].y, 100.0f + 64.0f / 2.0f);

  // 60 values span the full width; NaN does not count for the maximum.
  std::vector<double> sixty(60, 1.0);
  sixty[10] = std::numeric_limits<double>::quiet_NaN();
  const auto full = trace_points(sixty, 0, 0, 590, 64);
  ASSERT_EQ(full.size(), 60u);
  EXPECT_NEAR(full.front().x, 0.0f, 1e-3);
  EXPECT_FLOAT_EQ(full.back().y, 2.0f);
}

TEST(Look, TextSpacingAndPercentSign) {
  EXPECT_FLOAT_EQ(mono_spacing(12.5f), 1.0f);
  EXPECT_FLOAT_EQ(big_percent_spacing(52.0f), -2.0f);
  EXPECT_FLOAT_EQ(percent_sign_size(52.0f), 22.0f);
  EXPECT_FLOAT_EQ(percent_sign_size(28.0f), 28.0f * 22.0f / 52.0f);
}

}  // namespace
}  // namespace kivo::gui::look
