#pragma once
// The two font families of the look and the sizes they are baked at. ImGui 1.86 rasterises each
// size into the atlas up front, so every size the views use is listed once here; any other size
// is drawn from the nearest larger baked one, scaled.
#include <imgui.h>

namespace kivo::gui::look {

enum class Family { proportional, monospace };

// Text styles, in points.
inline constexpr float BODY = 14.0f;
inline constexpr float BUTTON = 13.5f;
inline constexpr float SMALL = 12.0f;
inline constexpr float MONO = 12.5f;

// Adds both families at every size to the context's atlas (DejaVu Sans and DejaVu Sans Mono;
// ImGui's built-in font when those files are missing) and makes body text the default. Call
// once, before the first frame, with the context current.
void load_fonts();

// The baked font for `family` closest to `size` (the larger one on a tie).
ImFont* font(Family family, float size);

// Makes `family` at `size` the current font until the guard ends.
class FontScope {
public:
  FontScope(Family family, float size);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

private:
  ImFont* font_;
  float old_scale_;
};

}  // namespace kivo::gui::look
