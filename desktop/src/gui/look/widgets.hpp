#pragma once
// The look's own widgets: letter-spaced capitals, status lines, the big percentage, the segmented
// meter and its sweep, the speed trace, the statistics grid, the spinner and the three buttons.
// They draw into the current ImGui window at the cursor, on the GUI thread, and keep no state
// between frames beyond what ImGui keeps.
#include "desktop/src/gui/look/fonts.hpp"

#include <imgui.h>

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kivo::gui::look {

// What a widget reports about this frame.
struct Response {
  bool clicked = false;  // by the primary button, or activated from the keyboard
  bool hovered = false;
  bool held = false;
  ImVec2 min{};
  ImVec2 max{};
};

// Text in one family and size with extra space after each character.
struct StyledText {
  std::string text;
  Family family = Family::proportional;
  float size = BODY;
  float spacing = 0.0f;
};

// `text` upper-cased by the full Unicode rules, monospace at `size`, 0.08 x size letter spacing.
StyledText mono(std::string_view text, float size);

// Width and height of one line of styled text.
ImVec2 measure(const StyledText& text);
// Paints one line with its top left at `pos`.
void paint(ImDrawList* draw, ImVec2 pos, const StyledText& text, ImU32 colour);
// `text` cut to fit `max_width`, ending in "…" when cut.
StyledText ellipsized(StyledText text, float max_width);

// Styled text as an item: wrapped at the available width when `wrap`, clickable when `id` is
// not 0 and `clickable` (otherwise it only senses hovering).
Response styled_label(const StyledText& text, ImU32 colour, bool wrap, ImGuiID id = 0, bool clickable = false);

// Caption: mono at 11.5 in MUTED, not selectable.
void label(std::string_view text);
// One status line: mono at 11.5 in `colour`, wrapping.
void status_line(std::string_view text, ImU32 colour);
// A large number with a small "%" after it on the same bottom line.
void big_percent(std::string_view text, ImU32 colour, float size);
// The segmented progress bar across the available width.
void meter(ImU32 colour, float fraction);
// The meter's indeterminate variant: one lit cell walking left to right every 1.5 seconds.
void sweep();
// The sparkline of per-second rates (bytes per second, oldest first).
void speed_trace(std::span<const double> values);

struct StatCell {
  std::string value;
  std::string caption;
  ImU32 colour;
};
// Four cells in a two-by-two grid across the available width.
void stats_grid(const std::array<StatCell, 4>& cells);

// A turning arc the height of body text; keeps frames coming while it shows.
void spinner();

// The shared framed button: fills and borders for the resting, hovered and pressed states.
Response button(std::string_view text, const std::array<ImU32, 3>& fills, const std::array<ImU32, 3>& borders,
                ImU32 text_colour);
Response primary(std::string_view text);
Response secondary(std::string_view text);
Response danger(std::string_view text);

// How the widgets that animate ask for the next frame; the application installs it once.
void set_repaint_after(std::function<void(std::chrono::duration<double>)> request);
// Asks for another frame at once through the installed request, when there is one.
void request_repaint();

namespace detail {
// The box that `sized` gives the next button: it fills the box instead of fitting its label.
void set_button_box(ImVec2 size);
void clear_button_box();
}  // namespace detail

}  // namespace kivo::gui::look
