// The receive form: the ticket box with Paste, the save folder with its chooser, the relay
// switch and the Receive button.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/layout.hpp"
#include "desktop/src/gui/text.hpp"
#include "desktop/src/gui/view_parts.hpp"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

namespace kivo::gui {

void App::receive_idle() {
  // 1. The caption with Paste at the right end of the row.
  look::label("Ticket");
  {
    const look::StyledText paste = look::mono("Paste", look::BUTTON);
    // The label's width plus 14 on each side: a label 40 wide needs 68.
    const float width = look::measure(paste).x + 2 * 14.0f;
    ImGui::SameLine();
    const float right = ImGui::GetCursorPosX() + ImGui::GetContentRegionAvail().x;
    // With the right edge at 400 and a width of 68 the button starts at 332. The max keeps it from
    // sliding back over the caption when the row is too narrow.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
    if (look::secondary("Paste").clicked) {
      // An unreadable clipboard gives none and leaves the typed ticket alone.
      if (std::optional<std::string> text = clipboard_text()) ticket_text = std::move(*text);
    }
  }
  // 2. The ticket box, with its placeholder while empty.
  {
    const float rows = 4.0f;
    const ImVec2 size{ImGui::GetContentRegionAvail().x,
                      ImGui::GetTextLineHeight() * rows + ImGui::GetStyle().FramePadding.y * 2.0f};
    // Taken before the box is submitted, since that moves the cursor; the placeholder is painted
    // from here.
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::InputTextMultiline("##ticket", &ticket_text, size);
    if (ticket_text.empty() && !ImGui::IsItemActive()) {
      const ImVec2 at{pos.x + ImGui::GetStyle().FramePadding.x, pos.y + ImGui::GetStyle().FramePadding.y};
      ImGui::GetWindowDrawList()->AddText(at, ImGui::GetColorU32(look::MUTED), "Paste a ticket here");
    }
  }
  parts::space(6.0f);
  // 4, 5. The save folder and its chooser.
  look::label("Save to");
  {
    constexpr float CHOOSER_ROOM = 108.0f;
    const ImVec2 padding{10.0f, 7.0f};
    // Leaves 108 for the 100 wide chooser button and a gap: 400 available gives a box of 292. At
    // least 1, so that the box never gets a zero or negative width.
    const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x - CHOOSER_ROOM);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const std::string name = folder_name(save_dir);
    const float height = ImGui::GetTextLineHeight() + 2 * padding.y;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(start, {start.x + width, start.y + height}, ImGui::GetColorU32(look::SURFACE), 4.0f);
    // Inset by half a pixel so the one-pixel line falls on whole pixels and stays sharp.
    draw->AddRect({start.x + 0.5f, start.y + 0.5f}, {start.x + width - 0.5f, start.y + height - 0.5f},
                  ImGui::GetColorU32(look::LINE), 4.0f, 0, 1.0f);
    // Draw list shapes take no room in the layout. This reserves the same rectangle, which the
    // hover test and SameLine below rely on.
    ImGui::Dummy({width, height});
    // The path goes through "%s", so a percent sign in a folder name is not read as a format.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", valid_utf8(save_dir.string()).c_str());
    // Text room is the box less 22, the 10 of padding on both sides and 2 spare: 292 leaves 270.
    const look::StyledText shown =
        look::ellipsized({name, look::Family::proportional, look::BODY, 0.0f}, std::max(0.0f, width - 22.0f));
    look::paint(draw, {start.x + padding.x, start.y + padding.y}, shown, look::TEXT);
    ImGui::SameLine();
    if (sized({100.0f, 30.0f}, true, [] { return look::secondary("Change\u2026"); }).clicked && pick_save_dir) {
      // A cancelled picker gives none, and the former folder stays.
      if (std::optional<std::filesystem::path> chosen = pick_save_dir(save_dir)) save_dir = std::move(*chosen);
    }
  }
  parts::space(6.0f);
  relay_switch();
  // 8. The Receive button at the bottom.
  footer([this] {
    // A ticket of nothing but whitespace counts as empty.
    const bool ready = !trim(ticket_text).empty();
    if (sized({0.0f, 36.0f}, ready, [] { return look::primary("Receive"); }).clicked) receive();
  });
}

void App::relay_switch() {
  bool allowed = relay->load();
  // The checkbox edits a local copy, stored back only in the frame it is toggled, so drawing alone
  // never overwrites the shared value.
  if (ImGui::Checkbox("Use the relay if a direct connection fails", &allowed)) relay->store(allowed);
  hint("Much slower: a free shared relay, at about 1 MB/s.");
}

}  // namespace kivo::gui
