#pragma once
// The arithmetic of the painted widgets, apart from drawing so that it can be checked alone.
#include <cstddef>
#include <span>
#include <vector>

namespace kivo::gui::look {

// The meter and the sweep: cells 6 px wide with 2.5 px gaps, 14 px high.
inline constexpr float CELL_WIDTH = 6.0f;
inline constexpr float CELL_PITCH = 8.5f;
inline constexpr float METER_HEIGHT = 14.0f;
// One sweep of the lit cell, left to right, in seconds.
inline constexpr double SWEEP_PERIOD = 1.5;

// How many cells fit in `width`: never fewer than one, so a very narrow meter still shows one.
std::size_t meter_cells(float width);
// How many of `cells` are lit at `fraction`, which is clamped to 0..1 first.
std::size_t lit_cells(float fraction, std::size_t cells);
// The one lit cell of the sweep at input time `seconds`.
std::size_t sweep_cell(double seconds, std::size_t cells);

// The speed trace: 64 px high, 60 values across the full width, the newest on the right edge.
inline constexpr float TRACE_HEIGHT = 64.0f;

struct Point {
  float x = 0;
  float y = 0;
};

// The polyline of `values` (bytes per second, oldest first) in the box from (left, top) of the
// given size; empty when only the baseline shows: no values, a single one, or nothing above 0.
// NaN values are left out of the maximum.
std::vector<Point> trace_points(std::span<const double> values, float left, float top, float width, float height);

// Letter spacing of `mono` text (0.08 of the size) and of the big percentage (tighter).
inline float mono_spacing(float size) { return 0.08f * size; }
inline float big_percent_spacing(float size) { return -size / 26.0f; }
// The percent sign after the big number: 22 points at size 52.
inline float percent_sign_size(float size) { return size * 22.0f / 52.0f; }

}  // namespace kivo::gui::look
