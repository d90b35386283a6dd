/*
 * Draws styled text and links through the look helpers, measuring first when centring, and steers
 * keyboard focus. Focus state lives in ImGui's current state storage under ids made from the
 * entry's key: refocus leaves a request that focus_when_shown consumes.
 */
#include "desktop/src/gui/view_parts.hpp"

#include <imgui_internal.h>

namespace kivo::gui::parts {

namespace {

// The entry's storage slots: the frame it was last drawn in, and a focus request.
ImGuiID slot(std::string_view key, const char* what) {
  // The id also depends on the ID stack, so both focus functions must be called at the same stack
  // level to meet in one slot.
  ImGui::PushID(key.data(), key.data() + key.size());
  const ImGuiID id = ImGui::GetID(what);
  ImGui::PopID();
  return id;
}

}  // namespace

void text(std::string_view text_in, float size, ImU32 colour, bool centred, look::Family family) {
  look::StyledText styled{std::string(text_in), family, size, 0.0f};
  if (centred) {
    // Text too wide for one line will wrap, so its width is capped and centre leaves the cursor
    // alone.
    const float width = look::measure(styled).x;
    centre(std::min(width, ImGui::GetContentRegionAvail().x));
  }
  look::styled_label(styled, colour, /*wrap=*/true);
}

bool link(std::string_view text_in, bool enabled, bool centred) {
  look::StyledText styled{std::string(text_in), look::Family::proportional, look::SMALL, 0.0f};
  if (centred) centre(look::measure(styled).x);
  const ImGuiID id = ImGui::GetID(text_in.data(), text_in.data() + text_in.size());
  const look::Response r = look::styled_label(styled, enabled ? look::ACCENT : look::MUTED, /*wrap=*/false, id, enabled);
  if (r.hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return enabled && r.clicked;
}

bool enter_pressed() {
  // False turns key repeat off: holding Enter counts once.
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

void focus_when_shown(std::string_view key) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID shown = slot(key, "shown");
  const ImGuiID wanted = slot(key, "focus");
  const int frame = ImGui::GetFrameCount();
  // The default of -10 never equals the previous frame, so a first showing takes focus.
  const int last = storage->GetInt(shown, -10);
  if (last != frame - 1 || storage->GetBool(wanted, false)) ImGui::SetKeyboardFocusHere();
  storage->SetInt(shown, frame);
  storage->SetBool(wanted, false);
}

void refocus(std::string_view key) {
  ImGui::GetStateStorage()->SetBool(slot(key, "focus"), true);
  look::request_repaint();
}

}  // namespace kivo::gui::parts
