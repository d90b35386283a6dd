#pragma once
// Small drawing pieces that several views share: gaps, headings, links, centring in a column,
// keyboard checks and the focus an entry gets when it first shows. GUI thread, inside a frame.
#include "desktop/src/gui/look/palette.hpp"
#include "desktop/src/gui/look/widgets.hpp"

#include <imgui.h>

#include <cmath>
#include <string_view>

namespace kivo::gui::parts {

// Moves the cursor down without an item.
inline void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

inline float round_to_32nd(float points) { return std::round(points * 32.0f) / 32.0f; }

// Places the next item of `width` in the middle of the available width.
inline void centre(float width) {
  const float free = ImGui::GetContentRegionAvail().x - width;
  if (free > 0) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::floor(free / 2.0f));
}

// A label of `size` points in `colour`, centred when `centred`, wrapping at the available width.
void text(std::string_view text, float size, ImU32 colour, bool centred, look::Family family = look::Family::proportional);

// The 18-point heading in the strong text colour.
inline void heading(std::string_view text_in, bool centred) { text(text_in, 18.0f, look::TEXT, centred); }

// Small text in `colour`.
inline void small(std::string_view text_in, ImU32 colour, bool centred) { text(text_in, look::SMALL, colour, centred); }

// A line of text that acts as a link: ACCENT with the pointing hand, MUTED and inert when
// disabled. Returns whether it was clicked.
bool link(std::string_view text, bool enabled, bool centred);

// Whether Enter (either one) went down in this frame.
bool enter_pressed();

// Gives the keyboard focus to the next item when it was not drawn in the previous frame, so
// an entry that appears can be typed into at once. `key` names the entry.
void focus_when_shown(std::string_view key);

// Asks for the keyboard focus on the entry named `key` in the next frame it is drawn.
void refocus(std::string_view key);

}  // namespace kivo::gui::parts
