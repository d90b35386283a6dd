#pragma once
// The tray's menu as the com.canonical.dbusmenu interface exports it. The GUI thread changes the
// model; the bus thread answers the host's calls from it and sends the change signals.
#include "desktop/src/gui/tray/menu.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::gui::tray::detail {

inline constexpr const char* MENU_PATH = "/MenuBar";
inline constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";

// The label as the menu protocol carries it: an underscore there marks the access key, so every
// underscore of the text is doubled to show as itself.
std::string menu_label(std::string_view text);

class DbusMenu {
public:
  // `on_choice` receives the key of each item the user clicks, on the bus thread.
  explicit DbusMenu(std::function<void(std::string_view key)> on_choice) : on_choice_(std::move(on_choice)) {}
  DbusMenu(const DbusMenu&) = delete;
  DbusMenu& operator=(const DbusMenu&) = delete;

  // Exports the menu at `MENU_PATH` on `bus`; the object must outlive the connection.
  int add_to(sd_bus* bus);

  // GUI thread. Each returns whether the host must be told (the caller wakes the bus thread).
  bool set_menu(Menu menu);
  bool set_label(int32_t id, std::string label);

  // Bus thread: sends LayoutUpdated and ItemsPropertiesUpdated for what changed since last time.
  void emit_changes(sd_bus* bus);

private:
  // The handlers of the host's calls, on the bus thread.
  struct Calls;

  MenuItem* find(int32_t id);  // under the lock
  // The key of a clicked item; empty for the root, a status line or a separator; none for an
  // id that no menu had.
  std::optional<std::string> key_for(int32_t id);
  // Hands a click on to `on_choice_`; false for an unknown id.
  bool menu_event(int32_t id, std::string_view kind);

  const std::function<void(std::string_view key)> on_choice_;

  std::mutex mutex_;
  // Guarded by `mutex_`:
  Menu menu_;
  std::map<int32_t, std::string> keys_;  // every entry's key ever shown, by bus number
  uint32_t revision_ = 0;                // grows with every new menu
  bool layout_changed_ = false;
  std::vector<int32_t> changed_labels_;  // labels changed since the last signal, current layout
};

}  // namespace kivo::gui::tray::detail
