#pragma once
// The program's named colours. ImGui blends straight (not premultiplied) alpha, so translucent
// colours are written here as the opaque colour with an alpha; `SELECTION` is `ACCENT` at 35 %.
#include <imgui.h>

namespace kivo::gui::look {

inline constexpr ImU32 ACCENT = IM_COL32(255, 176, 0, 255);
inline constexpr ImU32 ACCENT_HOVER = IM_COL32(255, 194, 51, 255);
inline constexpr ImU32 ACCENT_PRESSED = IM_COL32(224, 155, 0, 255);
inline constexpr ImU32 INK = IM_COL32(17, 17, 17, 255);
inline constexpr ImU32 TEXT = IM_COL32(236, 234, 228, 255);
inline constexpr ImU32 MUTED = IM_COL32(141, 138, 131, 255);
inline constexpr ImU32 DANGER = IM_COL32(220, 38, 38, 255);
inline constexpr ImU32 SUCCESS = IM_COL32(91, 194, 127, 255);
inline constexpr ImU32 PANEL = IM_COL32(17, 17, 16, 255);
inline constexpr ImU32 SURFACE = IM_COL32(26, 26, 25, 255);
inline constexpr ImU32 LINE = IM_COL32(42, 42, 40, 255);
inline constexpr ImU32 EDGE = IM_COL32(58, 58, 55, 255);
inline constexpr ImU32 SELECTION = IM_COL32(255, 176, 0, 89);
inline constexpr ImU32 TRANSPARENT = IM_COL32(0, 0, 0, 0);

// The colour at a given opacity (0..1), e.g. the dimmed tabs while a transfer runs.
constexpr ImU32 with_alpha(ImU32 colour, float alpha) {
  const auto a = static_cast<ImU32>(alpha * 255.0f + 0.5f);
  return (colour & ~IM_COL32_A_MASK) | (a << IM_COL32_A_SHIFT);
}

inline ImVec4 vec4(ImU32 colour) { return ImGui::ColorConvertU32ToFloat4(colour); }

}  // namespace kivo::gui::look
