#pragma once
// Where the tray panel opens: next to the tray icon, on the monitor that holds it, inside that
// monitor's edges; and the figures of its progress block. Pure arithmetic, in points unless a
// name says physical pixels.
#include "desktop/src/gui/tray_action.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace kivo::gui::panel {

// The panel's fixed geometry, in points.
inline constexpr double WIDTH = 300;
inline constexpr double GAP = 6;      // between the anchor and the panel
inline constexpr double EDGE = 8;     // the least distance from the monitor's edges
inline constexpr double MARGIN = 14;  // inside the panel, around its content

struct Rect {
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;

  double centre_x() const { return (min_x + max_x) / 2; }
  double centre_y() const { return (min_y + max_y) / 2; }
  bool operator==(const Rect&) const = default;
};

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A monitor as the window shell lists it: position and size in physical pixels, and how many
// physical pixels make a point.
struct Monitor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale = 1;
};

// The anchor's rectangle in physical pixels.
Rect anchor_rect(const Anchor& anchor);

// The first monitor, in the order given, whose rectangle holds the anchor's centre (edges
// included): the anchor and that monitor, both divided by the monitor's scale. None when no
// monitor holds it.
std::optional<std::pair<Rect, Rect>> locate(const Rect& anchor_pixels, std::span<const Monitor> monitors);

// Without a monitor that holds the anchor: the anchor divided by the main window's pixels per
// point (1 when unknown), and the monitor from (0, 0) to the main window's monitor size
// (unbounded when unknown).
std::pair<Rect, Rect> fallback(const Rect& anchor_pixels, std::optional<double> pixels_per_point,
                               std::optional<Point> monitor_size);

// The panel's top-left corner for a panel of `width` x `height`: centred on the anchor, below it
// when the anchor lies in the monitor's upper half, else above it, and kept `EDGE` inside the
// monitor, its left and top edges winning on a monitor too small for it.
Point place(const Rect& anchor, const Rect& monitor, double width, double height);

// Where the panel goes for `anchor`: the anchor and monitor in points (from `locate`, else from
// `fallback`) and the panel's top-left corner for `height`. The frame that measures a new height
// places the panel again with the same anchor and monitor.
struct Placement {
  Rect anchor;
  Rect monitor;
  Point position;
};
Placement placement(const Anchor& anchor, std::span<const Monitor> monitors, std::optional<double> pixels_per_point,
                    std::optional<Point> monitor_size, double height);

// The progress block's figures for done of total bytes: the meter's fraction (total taken as 1
// when 0) and the percent text, "100" once done reaches total, else tenths rounded down and
// never above "99.9".
struct ProgressFigures {
  std::string percent;
  float fraction = 0;
};
ProgressFigures progress_figures(uint64_t done, uint64_t total);

}  // namespace kivo::gui::panel
