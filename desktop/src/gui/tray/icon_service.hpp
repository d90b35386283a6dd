#pragma once
// What the tray needs of the desktop's tray icon service: an icon that shows a menu and a
// tooltip, and the events the user causes on it.
#include "desktop/src/gui/tray/menu.hpp"
#include "desktop/src/gui/tray_action.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kivo::gui::tray {

enum class IconEventKind { click, double_click, enter, move, leave, scroll };
enum class MouseButton { none, left, right, middle };
enum class ButtonState { up, down };

// Something the user did on the icon, with the icon's rectangle (or the pointer's position with
// no size, when the service reports only that) in physical pixels.
struct IconEvent {
  IconEventKind kind = IconEventKind::click;
  MouseButton button = MouseButton::none;
  ButtonState state = ButtonState::up;
  Anchor rect;
};

// Called on the service's own thread, never on the GUI thread. They must not block.
struct Handlers {
  // The key of the chosen menu item (`MenuItem::key`).
  std::function<void(std::string_view key)> menu;
  std::function<void(const IconEvent& event)> icon;
};

// A tray icon that exists. The GUI thread calls these; each returns at once and the service
// shows the change as soon as it can.
class Icon {
public:
  virtual ~Icon() = default;
  // Replaces the whole menu.
  virtual void set_menu(Menu menu) = 0;
  // Changes the label of the item with `id` in the current menu; an unknown id is ignored.
  virtual void set_label(int32_t id, std::string label) = 0;
  // False when the tooltip could not be set (the service has gone).
  virtual bool set_tooltip(std::string text) = 0;
};

}  // namespace kivo::gui::tray
