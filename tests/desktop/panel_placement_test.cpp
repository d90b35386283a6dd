// Where the tray panel opens, and the figures of its progress block.
#include "desktop/src/gui/tray/panel_placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kivo::gui::panel {

// How a failing check shows a rectangle and a point.
void PrintTo(const Rect& r, std::ostream* os) {
  *os << "(" << r.min_x << ", " << r.min_y << ")-(" << r.max_x << ", " << r.max_y << ")";
}
void PrintTo(const Point& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }

namespace {

TEST(PanelPlacement, LocateFindsTheMonitorHoldingTheAnchorsCentreInPoints) {
  // A 1920 x 1080 monitor at scale 1 with a 3840 x 2160 one at scale 2 to its right.
  const Monitor monitors[] = {{0, 0, 1920, 1080, 1}, {1920, 0, 3840, 2160, 2}};
  struct Case {
    Rect anchor;  // physical pixels
    std::optional<std::pair<Rect, Rect>> expected;
    const char* what;
  };
  const Case cases[] = {
      {{1850, 0, 1874, 24}, std::pair{Rect{1850, 0, 1874, 24}, Rect{0, 0, 1920, 1080}}, "top right of the first"},
      {{3700 + 1920, 2100, 3748 + 1920, 2148},
       std::pair{Rect{(3700 + 1920) / 2.0, 1050, (3748 + 1920) / 2.0, 1074}, Rect{960, 0, 2880, 1080}},
       "the scale-2 monitor: everything halved"},
      // The centre on the shared edge (x = 1920) is inside the first monitor listed.
      {{1910, 500, 1930, 520}, std::pair{Rect{1910, 500, 1930, 520}, Rect{0, 0, 1920, 1080}}, "centre on the edge"},
      {{1920, 1080, 1920, 1080}, std::pair{Rect{1920, 1080, 1920, 1080}, Rect{0, 0, 1920, 1080}}, "corner point"},
      {{100, 3000, 124, 3024}, std::nullopt, "below every monitor"},
      {{-30, 10, -6, 34}, std::nullopt, "left of every monitor"},
  };
  for (const Case& c : cases) {
    const auto found = locate(c.anchor, monitors);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->first, c.expected->first) << c.what;
    EXPECT_EQ(found->second, c.expected->second) << c.what;
  }
  // The scale-2 example on its own: (3700, 2100)-(3748, 2148) is (1850, 1050)-(1874, 1074).
  const Monitor hidpi[] = {{0, 0, 3840, 2160, 2}};
  const auto found = locate({3700, 2100, 3748, 2148}, hidpi);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, (Rect{1850, 1050, 1874, 1074}));
  EXPECT_EQ(found->second, (Rect{0, 0, 1920, 1080}));
  EXPECT_FALSE(locate({10, 10, 20, 20}, {}));
}

TEST(PanelPlacement, ThePanelOpensBesideTheIconAndStaysOnTheMonitor) {
  const Rect screen{0, 0, 1920, 1080};
  struct Case {
    Rect anchor;
    Rect monitor;
    double height;
    Point expected;
    const char* what;
  };
  const Case cases[] = {
      // x = 1862 - 150 = 1712, limited to 1920 - 300 - 8 = 1612; y = 24 + 6.
      {{1850, 0, 1874, 24}, screen, 200, {1612, 30}, "tray at the top right"},
      // The bottom of the panel 6 points above the anchor's top.
      {{900, 1050, 924, 1074}, screen, 200, {912 - 150, 1050 - 6 - 200}, "tray at the bottom"},
      {{0, 1050, 24, 1074}, screen, 200, {8, 1050 - 6 - 200}, "bottom left: kept 8 from the left edge"},
      {{900, 1070, 924, 1080}, screen, 1200, {762, 8}, "a panel taller than room above: the top edge wins"},
      {{100, 0, 124, 24}, {0, 0, 250, 150}, 200, {8, 8}, "monitor smaller than the panel: left and top win"},
      {{2000, 0, 2024, 24}, {1920, 0, 3840, 1080}, 200, {1920 + 8, 30}, "second monitor's left edge"},
  };
  for (const Case& c : cases) {
    const Point p = place(c.anchor, c.monitor, WIDTH, c.height);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.what;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.what;
  }
}

TEST(PanelPlacement, WithoutAMonitorTheMainWindowsScaleAndMonitorSizeServe) {
  const Rect anchor{3700, 2100, 3748, 2148};
  {
    const auto [a, m] = fallback(anchor, 2.0, Point{1920, 1080});
    EXPECT_EQ(a, (Rect{1850, 1050, 1874, 1074}));
    EXPECT_EQ(m, (Rect{0, 0, 1920, 1080}));
    const Point p = place(a, m, WIDTH, 200);
    EXPECT_DOUBLE_EQ(p.x, 1612);
    EXPECT_DOUBLE_EQ(p.y, 1050 - 6 - 200);
  }
  {
    // Nothing known: one pixel a point and no edges, so only the anchor decides.
    const auto [a, m] = fallback(anchor, std::nullopt, std::nullopt);
    EXPECT_EQ(a, anchor);
    const Point p = place(a, m, WIDTH, 200);
    EXPECT_DOUBLE_EQ(p.x, 3724 - 150);
    EXPECT_TRUE(std::isfinite(p.y));
  }
  {
    const auto [a, m] = fallback(anchor, 0.0, std::nullopt);  // a toolkit that reports 0
    EXPECT_EQ(a, anchor);
  }
}

TEST(PanelPlacement, AnAnchorFromTheTrayIsPlacedOnItsMonitorOrAgainstTheMainWindows) {
  // The tray of a scale-2 monitor at the bottom right: points are half the pixels, and the
  // panel opens above the icon, kept 8 points inside the right edge.
  const Monitor monitors[] = {{0, 0, 3840, 2160, 2}};
  const Anchor bottom{.x = 3700, .y = 2100, .width = 48, .height = 48};
  const Placement p = placement(bottom, monitors, 1.0, Point{1920, 1080}, 200);
  EXPECT_EQ(p.anchor, (Rect{1850, 1050, 1874, 1074}));
  EXPECT_EQ(p.monitor, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(p.position, (Point{1612, 1050 - 6 - 200}));
  // A taller panel, placed again against the same anchor and monitor.
  EXPECT_EQ(place(p.anchor, p.monitor, WIDTH, 320), (Point{1612, 1050 - 6 - 320}));

  // On no listed monitor: the main window's scale and monitor size stand in.
  const Anchor elsewhere{.x = 5000, .y = 0, .width = 24, .height = 24};
  const Placement q = placement(elsewhere, monitors, 2.0, Point{1920, 1080}, 200);
  EXPECT_EQ(q.anchor, (Rect{2500, 0, 2512, 12}));
  EXPECT_EQ(q.position, (Point{1612, 18}));
}

TEST(PanelPlacement, PercentTextShowsTenthsAndReaches100OnlyAtTheEnd) {
  constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t done, total;
    const char* percent;
    float fraction;
  };
  const Case cases[] = {
      {427, 1000, "42.7", 0.427f},
      {999'999, 1'000'000, "99.9", 0.999999f},
      {1000, 1000, "100", 1.0f},
      {0, 1000, "0.0", 0.0f},
      {1, 1000, "0.1", 0.001f},
      {0, 0, "100", 0.0f},
      {max - 1, max, "99.9", 1.0f},  // done x 1000 does not fit in 64 bits
      {max / 2, max, "49.9", 0.5f},
  };
  for (const Case& c : cases) {
    const ProgressFigures f = progress_figures(c.done, c.total);
    EXPECT_EQ(f.percent, c.percent) << c.done << " of " << c.total;
    EXPECT_NEAR(f.fraction, c.fraction, 1e-6) << c.done << " of " << c.total;
  }
}

}  // namespace
}  // namespace kivo::gui::panel
