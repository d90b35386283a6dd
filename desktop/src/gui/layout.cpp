/*
 * Arranges content supplied as callbacks or text inside the current ImGui window. A row at the
 * bottom is placed with the height it had a frame earlier, then measured as a group; a changed
 * height is stored and another frame requested, so the position settles by itself. The button
 * wrappers change shared state, run the callback once, restore the state and filter the click out
 * of its response. The text helpers draw at the cursor, so the order of calls is the order on
 * screen.
 */
#include "desktop/src/gui/layout.hpp"

#include "desktop/src/gui/look/palette.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace kivo::gui {

namespace {

// ImGui lays out top-down only, so a row that must sit at the bottom is placed from its height
// in the previous frame, kept in the window's storage under the row's id.
float remembered_height(ImGuiID id, float fallback) { return ImGui::GetStateStorage()->GetFloat(id, fallback); }
void remember_height(ImGuiID id, float height) { ImGui::GetStateStorage()->SetFloat(id, height); }

// Cuts the text to the remaining width before drawing, because a label that does not wrap is
// painted at its full length.
void line_text(std::string_view text, look::Family family, float size, ImU32 colour) {
  look::StyledText styled{std::string(text), family, size, 0.0f};
  styled = look::ellipsized(std::move(styled), std::max(0.0f, ImGui::GetContentRegionAvail().x));
  look::styled_label(styled, colour, /*wrap=*/false);
}

}  // namespace

// The height is read before the child begins and stored after it ends. Each ImGui window has its
// own storage, so both calls must run in the outer window to meet the same entry.
void pinned(const std::function<void()>& body, const std::function<void()>& bottom) {
  const ImGuiID id = ImGui::GetID("##pinned");
  const float bottom_height = remembered_height(id, ImGui::GetFrameHeight());
  const float spacing = ImGui::GetStyle().ItemSpacing.y;
  // With 400 px left, a 30 px row and 8 px spacing, the body gets 362 px. The floor of 1 matters
  // because BeginChild reads zero or a negative height as a request to fill the remaining space.
  const float body_height = std::max(1.0f, ImGui::GetContentRegionAvail().y - bottom_height - spacing);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, look::TRANSPARENT);
  ImGui::BeginChild("##pinned_body", {0.0f, body_height}, false);
  body();
  ImGui::EndChild();
  ImGui::PopStyleColor();
  // The group turns whatever `bottom` draws into one item, so the rectangle read after it covers
  // the whole row.
  ImGui::BeginGroup();
  bottom();
  ImGui::EndGroup();
  const float measured = ImGui::GetItemRectSize().y;
  // The half-pixel tolerance stops the repaint requests once the height is stable.
  if (std::fabs(measured - bottom_height) > 0.5f) {
    remember_height(id, measured);
    look::request_repaint();  // one more frame puts the row where it belongs
  }
}

Response footer(const std::function<void()>& content) {
  const ImGuiID id = ImGui::GetID("##footer");
  const float height = remembered_height(id, ImGui::GetFrameHeight());
  const float free = ImGui::GetContentRegionAvail().y - height;
  // With 200 px left and a 30 px row the cursor moves down 170 px. When the row does not fit, the
  // cursor stays put and the row follows the content above it.
  if (free > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + free);
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  Response r{.min = ImGui::GetItemRectMin(), .max = ImGui::GetItemRectMax()};
  // Right after EndGroup the last item is the group, so this covers the whole row. `clicked` is
  // not set here.
  r.hovered = ImGui::IsItemHovered();
  if (std::fabs(ImGui::GetItemRectSize().y - height) > 0.5f) {
    remember_height(id, ImGui::GetItemRectSize().y);
    look::request_repaint();
  }
  return r;
}

// The box is shared state that applies to every look button drawn by the callback until it is
// cleared, so the callback should draw just one.
Response sized(ImVec2 size, bool enabled, const ButtonFn& button) {
  // Only the width has this fallback; the height is used as given.
  if (size.x <= 0.0f) size.x = ImGui::GetContentRegionAvail().x;
  look::detail::set_button_box(size);
  if (!enabled) ImGui::BeginDisabled();
  Response r = button();
  if (!enabled) ImGui::EndDisabled();
  look::detail::clear_button_box();
  // Dropped here as well, so the result does not depend on how the callback treats the disabled
  // state.
  if (!enabled) r.clicked = false;
  return r;
}

bool waiting(bool busy, const ButtonFn& button) {
  if (busy) ImGui::BeginDisabled();
  Response r = button();
  if (busy) {
    // Ended before the spinner, which would otherwise be dimmed along with the button.
    ImGui::EndDisabled();
    ImGui::SameLine();
    look::spinner();
  }
  return r.clicked && !busy;
}

void banner(std::string_view title_text, std::string_view body) {
  constexpr float MARGIN = 10.0f;
  ImDrawList* draw = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The frame is painted under the content once the content's height is known.
  draw->ChannelsSplit(2);
  // Content goes to the upper channel and the frame to the lower one; the merge restores a single
  // list with the frame behind the text.
  draw->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos({start.x + MARGIN, start.y + MARGIN});
  ImGui::BeginGroup();
  // The wrap position is local to the window, unlike the screen coordinates around it. At a width
  // of 300 the text gets 280 px, a margin being left on either side.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, width - 2 * MARGIN));
  {
    look::FontScope font(look::Family::proportional, look::BODY);
    // The explicit length is needed because a string_view need not end in a null, and the fixed
    // format keeps percent signs in the text literal.
    ImGui::TextColored(look::vec4(look::ACCENT), "%.*s", static_cast<int>(title_text.size()), title_text.data());
  }
  {
    look::FontScope font(look::Family::proportional, look::SMALL);
    ImGui::PushStyleColor(ImGuiCol_Text, look::TEXT);
    ImGui::TextWrapped("%.*s", static_cast<int>(body.size()), body.data());
    ImGui::PopStyleColor();
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float bottom = ImGui::GetItemRectMax().y + MARGIN;
  draw->ChannelsSetCurrent(0);
  const ImVec2 end{start.x + width, bottom};
  draw->AddRectFilled(start, end, ImGui::GetColorU32(look::SURFACE), 4.0f);
  draw->AddRect({start.x + 0.5f, start.y + 0.5f}, {end.x - 0.5f, end.y - 0.5f}, ImGui::GetColorU32(look::ACCENT), 4.0f,
                0, 1.0f);
  draw->ChannelsMerge();
  // Going back to the start and reserving the whole frame makes the next item begin below the
  // border rather than below the text.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, bottom - start.y});
}

void hint(std::string_view text) {
  look::FontScope font(look::Family::proportional, look::SMALL);
  ImGui::PushStyleColor(ImGuiCol_Text, look::MUTED);
  ImGui::TextWrapped("%.*s", static_cast<int>(text.size()), text.data());
  ImGui::PopStyleColor();
}

void meta(std::string_view text) { line_text(text, look::Family::monospace, look::MONO, look::MUTED); }

void title(std::string_view text) { line_text(text, look::Family::proportional, 20.0f, look::TEXT); }

}  // namespace kivo::gui
