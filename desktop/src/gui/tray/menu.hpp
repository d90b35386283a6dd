#pragma once
// The tray menu as data: which entries each state offers, what a chosen entry asks of the
// application, and the tooltip. No toolkit or bus here, so all of it is tested without a desktop.
#include "desktop/src/gui/tray_action.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::gui::tray {

// The menu states of the status summary.
inline constexpr uint8_t HASHING = 0;
inline constexpr uint8_t SHARING = 1;
inline constexpr uint8_t SIGNED_OUT = 2;
inline constexpr uint8_t SIGNED_IN = 3;
inline constexpr uint8_t RECEIVING = 5;
inline constexpr uint8_t RETRYING = 6;
// No menu has been built yet.
inline constexpr uint8_t NO_STATE = 255;

enum class ItemKind { standard, separator };

struct MenuItem {
  // The item's number on the bus. One entry has the same number in every menu, so a choice made
  // in a menu that has just been replaced still names the right entry.
  int32_t id = 0;
  // What choosing the item asks for ("show", "copy", ...); empty for status lines and separators.
  std::string key;
  std::string label;
  bool enabled = true;
  ItemKind kind = ItemKind::standard;

  bool operator==(const MenuItem&) const = default;
};

using Menu = std::vector<MenuItem>;

// The two status lines at the top of every menu.
inline constexpr int32_t TITLE_ID = 1;
inline constexpr int32_t DETAIL_ID = 2;

// The menu for `state`, from the top: the title line; the detail line while a transfer runs
// (states 0, 1, 5 and 6); a separator; the state's entries; a separator; "Quit Kivo Transfer".
// A state outside the known ones gets no entries of its own.
Menu build_menu(uint8_t state, std::string_view title, std::string_view detail);

// The action a menu item's key asks for; none for a key that is not exactly one of the table's.
// No key gives `TogglePanel`.
std::optional<TrayAction> action_for(std::string_view key);

// The key that `action` has in the menu; empty for `TogglePanel`, which has none.
std::string_view key_of(const TrayAction& action);

// The title alone when the detail is empty, else the two on separate lines.
std::string tooltip(std::string_view title, std::string_view detail);

}  // namespace kivo::gui::tray
