/*
 * Builds the tray menu for a state and translates between item keys and actions. ENTRIES ties the
 * parts together: entry takes an item's bus number from the key's place in it, action_for looks up
 * a chosen key there, and key_of searches it the other way. build_menu frames the state's entries
 * with status lines above and the quit entry below.
 */
#include "desktop/src/gui/tray/menu.hpp"

#include <array>
#include <utility>

namespace kivo::gui::tray {
namespace {

// The key is a view, so it must point at text that lives as long as the table, as string literals
// do.
struct Entry {
  std::string_view key;
  TrayAction action;
};

// In the order of the action's tag; an entry's bus number is 10 + its place here.
const std::array<Entry, 9> ENTRIES = {{
    {"show", tray_action::Show{}},
    {"copy", tray_action::Copy{}},
    {"stop", tray_action::Stop{}},
    {"retry", tray_action::Retry{}},
    {"send-file", tray_action::SendFiles{}},
    {"send-folder", tray_action::SendFolder{}},
    {"receive-clipboard", tray_action::ReceiveClipboard{}},
    {"sign-in", tray_action::SignIn{}},
    {"quit", tray_action::Quit{}},
}};

// The separators' numbers and the status lines' 1 and 2 stay below FIRST_ENTRY_ID, so they cannot
// clash with an entry's.
constexpr int32_t FIRST_SEPARATOR_ID = 3;
constexpr int32_t SECOND_SEPARATOR_ID = 4;
constexpr int32_t FIRST_ENTRY_ID = 10;

// "copy" has place 1 and gets number 11; "quit" has place 8 and gets 18. Reordering the table
// would therefore renumber the items.
MenuItem entry(std::string_view key, std::string_view label) {
  for (size_t i = 0; i < ENTRIES.size(); ++i) {
    if (ENTRIES[i].key == key) {
      return MenuItem{.id = FIRST_ENTRY_ID + static_cast<int32_t>(i), .key = std::string(key),
                      .label = std::string(label)};
    }
  }
  return {};  // every caller passes a key of the table
}

MenuItem separator(int32_t id) {
  MenuItem item;
  item.id = id;
  item.kind = ItemKind::separator;
  return item;
}

// The key stays empty, so a click reported for this line asks for nothing.
MenuItem status_line(int32_t id, std::string_view text) {
  MenuItem item;
  item.id = id;
  item.label = std::string(text);
  item.enabled = false;
  return item;
}

constexpr std::string_view SHOW = "Show Kivo Transfer";

}  // namespace

Menu build_menu(uint8_t state, std::string_view title, std::string_view detail) {
  Menu menu;
  menu.push_back(status_line(TITLE_ID, title));
  const bool transfer = state == HASHING || state == SHARING || state == RECEIVING || state == RETRYING;
  // In the other states there is no DETAIL_ID item for a label change to find.
  if (transfer) menu.push_back(status_line(DETAIL_ID, detail));
  menu.push_back(separator(FIRST_SEPARATOR_ID));
  switch (state) {
  case HASHING:
    menu.push_back(entry("show", SHOW));
    menu.push_back(entry("stop", "Stop Sharing"));
    break;
  case SHARING:
    menu.push_back(entry("copy", "Copy Ticket"));
    menu.push_back(entry("show", SHOW));
    menu.push_back(entry("stop", "Stop Sharing"));
    break;
  case SIGNED_OUT:
    menu.push_back(entry("sign-in", "Sign In…"));
    menu.push_back(entry("show", SHOW));
    break;
  case SIGNED_IN:
    menu.push_back(entry("send-file", "Send Files…"));
    menu.push_back(entry("send-folder", "Send Folder…"));
    menu.push_back(entry("receive-clipboard", "Receive Ticket from Clipboard"));
    menu.push_back(entry("show", SHOW));
    break;
  case RECEIVING:
    menu.push_back(entry("show", SHOW));
    menu.push_back(entry("stop", "Stop Receiving"));
    break;
  case RETRYING:
    menu.push_back(entry("retry", "Retry Now"));
    menu.push_back(entry("show", SHOW));
    menu.push_back(entry("stop", "Stop Receiving"));
    break;
  default:
    break;
  }
  menu.push_back(separator(SECOND_SEPARATOR_ID));
  menu.push_back(entry("quit", "Quit Kivo Transfer"));
  return menu;
}

std::optional<TrayAction> action_for(std::string_view key) {
  for (const Entry& e : ENTRIES) {
    if (e.key == key) return e.action;
  }
  return std::nullopt;
}

std::string_view key_of(const TrayAction& action) {
  for (const Entry& e : ENTRIES) {
    // index() tells only which alternative the action holds, so any data inside it is ignored.
    if (e.action.index() == action.index()) return e.key;
  }
  return {};
}

std::string tooltip(std::string_view title, std::string_view detail) {
  std::string text(title);
  if (!detail.empty()) {
    text += '\n';
    text += detail;
  }
  return text;
}

}  // namespace kivo::gui::tray
