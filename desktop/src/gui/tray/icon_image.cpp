/*
 * Paints the tray icon by sampling. draw_icon tests 16 points in each pixel: classify gives each
 * point one of three colours, and the share of points inside the disc becomes the alpha. channel
 * then averages the colours by their counts.
 */
#include "desktop/src/gui/tray/icon_image.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace kivo::gui::tray {
namespace {

// The palette's accent, text and panel colours, as channel values.
constexpr std::array<float, 3> ACCENT_RGB = {255, 176, 0};
constexpr std::array<float, 3> LIGHT_RGB = {236, 234, 228};
constexpr std::array<float, 3> DARK_RGB = {17, 17, 16};

// The centres of a pixel's four quarters along one axis. The divisions by 16 below rest on there
// being four.
constexpr std::array<float, 4> OFFSETS = {0.125f, 0.375f, 0.625f, 0.875f};

// The mark covers the middle 66 % of the icon, in a box of 100 x 100 units.
constexpr float MARK_SCALE = 0.66f;

// The order matters: the values index counts, which go to channel as a, b and c.
enum class Class { accent, light, dark };

Class classify(float mx, float my) {
  const float dot = std::hypot(mx - 18.0f, my - 50.0f);
  const bool on_line = my >= 45.0f && my <= 55.0f;
  if (dot <= 15.0f || (on_line && mx >= 38.0f && mx <= 48.0f) || (on_line && mx >= 53.0f && mx <= 63.0f)) {
    return Class::accent;
  }
  // The ring: inner radius 8, outer radius 15.
  const float ring = std::hypot(mx - 82.0f, my - 50.0f);
  if (std::abs(ring - 11.5f) <= 3.5f) return Class::light;
  return Class::dark;
}

// a, b and c add up to 16. With 8 accent and 8 dark samples, red is (8 * 255 + 8 * 17) / 16 = 136.
uint8_t channel(int a, int b, int c, size_t i) {
  const float value = (static_cast<float>(a) * ACCENT_RGB[i] + static_cast<float>(b) * LIGHT_RGB[i] +
                       static_cast<float>(c) * DARK_RGB[i]) /
                      16.0f;
  return static_cast<uint8_t>(std::clamp(std::round(value), 0.0f, 255.0f));
}

}  // namespace

Image draw_icon() {
  Image image{.width = ICON_SIZE, .height = ICON_SIZE, .rgba = std::vector<uint8_t>(ICON_SIZE * ICON_SIZE * 4)};
  for (int y = 0; y < ICON_SIZE; ++y) {
    for (int x = 0; x < ICON_SIZE; ++x) {
      int counts[3] = {0, 0, 0};
      int inside = 0;
      for (float oy : OFFSETS) {
        for (float ox : OFFSETS) {
          const float u = (static_cast<float>(x) + ox) / ICON_SIZE - 0.5f;
          const float v = (static_cast<float>(y) + oy) / ICON_SIZE - 0.5f;
          if (u * u + v * v <= 0.25f) ++inside;
          // u = 0.33 maps to 100, the edge of the mark's box; u = 0.5 maps to about 126, where
          // classify finds only dark.
          const float mx = (u / MARK_SCALE + 0.5f) * 100.0f;
          const float my = (v / MARK_SCALE + 0.5f) * 100.0f;
          ++counts[static_cast<int>(classify(mx, my))];
        }
      }
      uint8_t* pixel = &image.rgba[(static_cast<size_t>(y) * ICON_SIZE + x) * 4];
      for (size_t i = 0; i < 3; ++i) pixel[i] = channel(counts[0], counts[1], counts[2], i);
      pixel[3] = static_cast<uint8_t>(inside * 255 / 16);
    }
  }
  return image;
}

}  // namespace kivo::gui::tray
