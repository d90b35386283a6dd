#pragma once
// The tray icon's picture, drawn in code: a dark disc with the mark of a dot, two dashes and a
// ring across its middle.
#include "desktop/src/gui/texture.hpp"

namespace kivo::gui::tray {

inline constexpr int ICON_SIZE = 32;

// 32 x 32 pixels, RGBA, straight alpha, rows top to bottom. Each pixel is the mean of 4 x 4
// samples: colour from all 16, alpha from those inside the disc.
Image draw_icon();

}  // namespace kivo::gui::tray
