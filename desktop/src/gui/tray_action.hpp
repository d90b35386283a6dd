#pragma once
// What the tray menu, the tray icon and the tray panel ask of the application.
#include <cstdint>
#include <variant>

namespace kivo::gui {

// The tray icon's rectangle on the screen, in physical pixels.
struct Anchor {
  double x = 0;
  double y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

namespace tray_action {
struct Show {};
struct Copy {};
struct Stop {};
struct Retry {};
struct SendFiles {};
struct SendFolder {};
struct ReceiveClipboard {};
struct SignIn {};
struct TogglePanel {
  Anchor anchor;
};
struct Quit {};
}  // namespace tray_action

using TrayAction = std::variant<tray_action::Show, tray_action::Copy, tray_action::Stop, tray_action::Retry,
                                tray_action::SendFiles, tray_action::SendFolder, tray_action::ReceiveClipboard,
                                tray_action::SignIn, tray_action::TogglePanel, tray_action::Quit>;

}  // namespace kivo::gui
