// The main window's frame: the screenshot, the close guard, dropped files, and the central panel
// with the tab row, the notice line and the one view that the state calls for.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/layout.hpp"
#include "desktop/src/gui/look/palette.hpp"
#include "desktop/src/gui/look/widgets.hpp"
#include "desktop/src/gui/screenshot.hpp"
#include "desktop/src/gui/text.hpp"
#include "desktop/src/gui/view_choice.hpp"

#include <imgui_internal.h>

#include <cmath>

namespace kivo::gui {

namespace {

constexpr float PANEL_MARGIN = 18.0f;
constexpr float TAB_SPACING = 20.0f;
constexpr float TAB_SIZE = 13.0f;
constexpr float TAB_LETTER_SPACING = 0.8f;
constexpr const char* TAB_LABELS[] = {"Send", "Receive", "Account"};
// The sign-in screen is centred vertically in the space left above this height.
constexpr float SIGN_IN_HEIGHT = 260.0f;
const ImVec2 SIGN_IN_BUTTON{260.0f, 34.0f};
constexpr auto RETRY_REPAINT = std::chrono::milliseconds(250);

// Moves the cursor down without an item, as an explicit gap between items.
void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points); }

float round_to_32nd(float points) { return std::round(points * 32.0f) / 32.0f; }

}  // namespace

void App::ui(Shell& shell) {
  // 1. Once per run, at the 20th frame: the screenshot. The callback shares nothing with App.
  if (shell.frame_count() == SCREENSHOT_FRAME) {
    shell.screenshot([](const Image& image) { (void)write_screenshot(screenshot_path(image.width, image.height), image); });
  }

  // 2. A close while a transfer runs only sends the window away, unless the user chose Quit.
  if (shell.close_requested() && busy && !quitting) {
    shell.cancel_close();
    shell.minimise();
    hidden = true;
  } else if (!panel_anchor) {
    hidden = false;
  }

  // 3. Items dropped on the window become a share, unless one runs.
  std::vector<std::filesystem::path> dropped = shell.take_dropped_files();
  if (!busy && !dropped.empty()) send(std::move(dropped));

  // 4.
  const bool sign_in_screen = !busy && !signed_in;

  // 5. The central panel over the whole window.
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(viewport->Pos);
  ImGui::SetNextWindowSize(viewport->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {PANEL_MARGIN, PANEL_MARGIN});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, look::PANEL);
  constexpr ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##central", nullptr, flags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);

  if (!sign_in_screen) tabs();
  if (notice) {
    space(2.0f);
    ImGui::PushStyleColor(ImGuiCol_Text, look::ACCENT);
    ImGui::TextWrapped("%s", notice->c_str());
    ImGui::PopStyleColor();
  }
  space(10.0f);

  if (sign_in_screen) {
    space(round_to_32nd(std::max(0.0f, ImGui::GetContentRegionAvail().y - SIGN_IN_HEIGHT) / 2.0f));
    if (!signing_in) {
      sign_in_view(SIGN_IN_BUTTON);
    } else {
      sign_in_waiting(signing_in->code_and_page);
      footer([this] { sign_in_waiting_bottom(); });
    }
  } else {
    switch (choose_view(tab, receiving, phase)) {
      case View::send_idle: send_idle(); break;
      case View::receive_idle: receive_idle(); break;
      case View::account: account_view(); break;
      case View::hashing: hashing_view(); break;
      case View::sharing: sharing_view(); break;
      case View::receiving:
        receiving_view();
        // The countdown moves while the next attempt is waited for.
        if (std::holds_alternative<phase::Retrying>(phase)) repainter->request_after(RETRY_REPAINT);
        break;
      case View::done: done_view(); break;
      case View::failed: failed_view(); break;
    }
  }
  ImGui::End();
}

void App::tabs() {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {TAB_SPACING, ImGui::GetStyle().ItemSpacing.y});
  for (int index = 0; index < static_cast<int>(std::size(TAB_LABELS)); ++index) {
    if (index > 0) ImGui::SameLine();
    const bool selected = index == tab;
    std::string text = upper(TAB_LABELS[index]);
    if (selected) text = "[ " + text + " ]";
    const ImU32 colour = selected ? look::ACCENT : busy ? look::with_alpha(look::MUTED, 0.5f) : look::MUTED;
    ImGui::PushID(index);
    const ImGuiID id = ImGui::GetID("tab");
    ImGui::PopID();
    // While a transfer runs a tab only senses hovering: it cannot be clicked.
    const look::Response r = look::styled_label({text, look::Family::monospace, TAB_SIZE, TAB_LETTER_SPACING}, colour,
                                                /*wrap=*/false, id, /*clickable=*/!busy);
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (r.clicked && !busy) {
      tab = index;
      notice.reset();
      delete_confirm = Confirm::unset;
    }
  }
  ImGui::PopStyleVar();
}

}  // namespace kivo::gui
