/*
 * Turns the tray icon's rectangle into a corner for the panel, and byte counts into progress
 * figures. The placement runs in two stages: the first brings icon and monitor from physical
 * pixels to points, with the scale of the monitor under the icon or else the main window's
 * figures, and the second computes the corner from those two rectangles alone. Nothing is kept
 * between calls.
 */
#include "desktop/src/gui/tray/panel_placement.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kivo::gui::panel {

Rect anchor_rect(const Anchor& anchor) {
  return Rect{anchor.x, anchor.y, anchor.x + anchor.width, anchor.y + anchor.height};
}

namespace {
Rect scaled(const Rect& r, double factor) {
  return Rect{r.min_x / factor, r.min_y / factor, r.max_x / factor, r.max_y / factor};
}
}  // namespace

std::optional<std::pair<Rect, Rect>> locate(const Rect& anchor_pixels, std::span<const Monitor> monitors) {
  const double cx = anchor_pixels.centre_x();
  const double cy = anchor_pixels.centre_y();
  for (const Monitor& m : monitors) {
    // A monitor that reports no sensible scale is taken at one pixel a point.
    const double s = m.scale > 0 ? m.scale : 1.0;
    const Rect pixels{m.x, m.y, m.x + m.width, m.y + m.height};
    if (cx >= pixels.min_x && cx <= pixels.max_x && cy >= pixels.min_y && cy <= pixels.max_y) {
      return std::pair{scaled(anchor_pixels, s), scaled(pixels, s)};
    }
  }
  return std::nullopt;
}

std::pair<Rect, Rect> fallback(const Rect& anchor_pixels, std::optional<double> pixels_per_point,
                               std::optional<Point> monitor_size) {
  const double ppp = pixels_per_point && *pixels_per_point > 0 ? *pixels_per_point : 1.0;
  constexpr double inf = std::numeric_limits<double>::infinity();
  // With infinite bounds the monitor's centre is NaN, so the comparison in `place` is false and
  // the panel opens above the anchor, and the edge limits there change nothing.
  const Rect monitor = monitor_size ? Rect{0, 0, monitor_size->x, monitor_size->y} : Rect{-inf, -inf, inf, inf};
  return {scaled(anchor_pixels, ppp), monitor};
}

Point place(const Rect& anchor, const Rect& monitor, double width, double height) {
  double x = anchor.centre_x() - width / 2;
  // A tray at the top opens the panel below the icon, one at the bottom above it.
  double y = anchor.centre_y() < monitor.centre_y() ? anchor.max_y + GAP : anchor.min_y - GAP - height;
  // The near edges are applied last so that they win: on a monitor from 0 to 200 a panel 300 wide
  // is first pushed to -108, then back to 8.
  x = std::min(x, monitor.max_x - width - EDGE);
  y = std::min(y, monitor.max_y - height - EDGE);
  x = std::max(x, monitor.min_x + EDGE);
  y = std::max(y, monitor.min_y + EDGE);
  return Point{x, y};
}

Placement placement(const Anchor& anchor, std::span<const Monitor> monitors, std::optional<double> pixels_per_point,
                    std::optional<Point> monitor_size, double height) {
  const Rect pixels = anchor_rect(anchor);
  const auto [a, m] = locate(pixels, monitors).value_or(fallback(pixels, pixels_per_point, monitor_size));
  return Placement{a, m, place(a, m, WIDTH, height)};
}

ProgressFigures progress_figures(uint64_t done, uint64_t total) {
  // Only the fraction needs the divisor: a total of 0 takes the early return, so the division by
  // `total` further down does not meet it.
  const uint64_t divisor = total == 0 ? 1 : total;
  ProgressFigures figures;
  figures.fraction = static_cast<float>(static_cast<double>(done) / static_cast<double>(divisor));
  if (done >= total) {
    figures.percent = "100";
    return figures;
  }
  // In 128 bits, since done x 1000 leaves 64 bits from about 18 PB on.
  const auto permille = static_cast<uint64_t>(
      std::min<unsigned __int128>(static_cast<unsigned __int128>(done) * 1000 / total, 999));
  // 1 of 3 bytes gives 333 and so "33.3".
  figures.percent = fmt::format("{}.{}", permille / 10, permille % 10);
  return figures;
}

}  // namespace kivo::gui::panel
