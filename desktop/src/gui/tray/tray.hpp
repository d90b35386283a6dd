#pragma once
// The tray icon with its menu: shows the application's status summary and turns the user's
// choices into `TrayAction`s. Created once by the application and used on the GUI thread only;
// the actions arrive on the tray service's thread.
#include "desktop/src/gui/tray/icon_service.hpp"
#include "desktop/src/gui/tray/status_notifier.hpp"
#include "desktop/src/gui/tray_action.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::gui {

class Tray {
public:
  using Clock = std::chrono::steady_clock;
  // Receives each action the tray asks for, on the tray service's thread. It must only hand the
  // action on (post it and ask for a frame), never touch the application.
  using OnAction = std::function<void(TrayAction)>;

  // Draws the icon and creates it with the tooltip "Kivo Transfer" and no menu (the first
  // `update` adds it). None when the desktop has no tray to show it in; the program then runs
  // without one.
  static std::optional<Tray> create(OnAction on_action, const tray::BusOptions& options = {});

  // A tray over an icon that exists, as if created at `created`.
  Tray(std::unique_ptr<tray::Icon> icon, Clock::time_point created);

  // Once per frame with the status summary. A new menu state rebuilds the menu with the texts
  // at once; new texts in the same state are shown at most once a second, so a frame that comes
  // sooner leaves them for a later one.
  void update(std::string_view title, const std::optional<std::string>& detail, uint8_t state);
  void update(std::string_view title, const std::optional<std::string>& detail, uint8_t state,
              Clock::time_point now);

  // The action for a chosen menu item's key; none for a key outside the table.
  static std::optional<TrayAction> menu_action(std::string_view key);
  // The action for an event on the icon: `Show` for the left button going up after a click,
  // nothing for anything else.
  static std::optional<TrayAction> icon_action(const tray::IconEvent& event);

  // The handlers that hand both kinds of events to `on_action`.
  static tray::Handlers handlers(OnAction on_action);

private:
  std::unique_ptr<tray::Icon> icon_;
  std::string last_title_;
  std::string last_detail_;
  Clock::time_point last_update_;  // when the status lines or the menu last changed
  uint8_t last_state_ = tray::NO_STATE;
};

}  // namespace kivo::gui
