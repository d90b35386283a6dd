/*
 * Turns widths, fractions, times and samples into cell counts, cell indices and points, with no
 * state and no drawing. Results are bounded so that callers can index and fill their cell arrays
 * directly.
 */
#include "desktop/src/gui/look/geometry.hpp"

#include <algorithm>
#include <cmath>

namespace kivo::gui::look {

// A width of 100 gives floor(102.5 / 8.5) = 12 cells, which take 99.5 px.
std::size_t meter_cells(float width) {
  // n cells take n * 8.5 - 2.5 px: the last one needs no gap after it.
  const float fitting = std::floor((width + (CELL_PITCH - CELL_WIDTH)) / CELL_PITCH);
  return fitting >= 1.0f ? static_cast<std::size_t>(fitting) : 1;
}

std::size_t lit_cells(float fraction, std::size_t cells) {
  const float clamped = std::isnan(fraction) ? 0.0f : std::clamp(fraction, 0.0f, 1.0f);
  // Rounds down, so 0.99 of 12 cells lights 11 and the last cell waits for completion.
  return std::min(cells, static_cast<std::size_t>(std::floor(clamped * static_cast<float>(cells))));
}

std::size_t sweep_cell(double seconds, std::size_t cells) {
  if (cells == 0) return 0;
  double t = std::fmod(seconds, SWEEP_PERIOD);
  // fmod keeps the sign of its argument, so a negative time is moved into the period.
  if (t < 0) t += SWEEP_PERIOD;
  const auto index = static_cast<std::size_t>(std::floor(t / SWEEP_PERIOD * static_cast<double>(cells)));
  return std::min(index, cells - 1);
}

std::vector<Point> trace_points(std::span<const double> values, float left, float top, float width, float height) {
  if (values.size() < 2) return {};
  double max = 0.0;
  for (double v : values)
    if (!std::isnan(v)) max = std::max(max, v);
  if (!(max > 0.0)) return {};
  const float right = left + width;
  const float bottom = top + height;
  const float step = width / 59.0f;
  const std::size_t n = values.size();
  std::vector<Point> points;
  points.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const float x = right - static_cast<float>(n - 1 - j) * step;
    // Leaves 2 px free at the top and bottom, so the largest value lands at top + 2 and zero at
    // bottom - 2.
    const float y = (bottom - 2.0f) - static_cast<float>(values[j] / max) * (height - 4.0f);
    points.push_back({x, y});
  }
  return points;
}

}  // namespace kivo::gui::look
