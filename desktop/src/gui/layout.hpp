#pragma once
// Layout helpers shared by the views: a scrolling body over a fixed bottom row, a bottom row, a
// button in a fixed box, a button that waits, the framed banner and three text line styles.
// GUI thread, inside a frame.
#include "desktop/src/gui/look/widgets.hpp"

#include <functional>
#include <string_view>

namespace kivo::gui {

using look::Response;
// Draws one button and returns its response (usually `primary` or `secondary` with a label).
using ButtonFn = std::function<Response()>;

// `body` in a vertical scroll area over `bottom`, a row that stays at the bottom edge however
// long the body grows.
void pinned(const std::function<void()>& body, const std::function<void()>& bottom);

// `content` as one row at the bottom of the remaining space. Returns whether the row is hovered.
Response footer(const std::function<void()>& content);

// A button filling a box of `size` (a width of 0 takes the available width), drawn disabled and
// ignoring clicks unless `enabled`.
Response sized(ImVec2 size, bool enabled, const ButtonFn& button);

// A button that is disabled and followed by a spinner while `busy`. Returns whether it was
// clicked in this frame.
bool waiting(bool busy, const ButtonFn& button);

// A message framed in ACCENT across the full width: the title in ACCENT, the body wrapping.
void banner(std::string_view title, std::string_view body);

// Small weak text that wraps.
void hint(std::string_view text);
// Monospace MUTED text on one line, cut with an ellipsis.
void meta(std::string_view text);
// A 20-point TEXT line, cut with an ellipsis.
void title(std::string_view text);

}  // namespace kivo::gui
