/*
 * Serves the tray menu to the desktop over D-Bus and reports changes to it. set_menu and set_label
 * alter the model under mutex_ and note what changed; emit_changes later collects those notes
 * under the same lock and sends the signals after releasing it. The static handlers in Calls
 * answer the host, reading the model through the pointer that add_to registers. Clicks run the
 * other way: menu_event turns an id into a key and passes it to on_choice_ with the lock released.
 */
#include "desktop/src/gui/tray/detail/dbus_menu.hpp"

#include "desktop/src/gui/tray/detail/sd_bus_util.hpp"

#include <cstring>
#include <utility>

namespace kivo::gui::tray::detail {

std::string menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// Nested in DbusMenu so that plain static functions, the form sd-bus calls, can use its private
// members. A negative return from a method handler makes sd-bus answer the caller with an error,
// which is why failures are simply passed up.
struct DbusMenu::Calls {
  static DbusMenu& self(void* p) { return *static_cast<DbusMenu*>(p); }

  // One item's properties, those of `names` (all when empty), as a{sv}.
  static int append_properties(sd_bus_message* reply, const MenuItem& item, const Strv& names) {
    // Each step runs only while r is not negative, so the first failure skips the rest and is the
    // value returned.
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (item.kind == ItemKind::separator) {
      // Only a separator carries a type here; for other items the property is left out, which the
      // protocol reads as "standard".
      if (r >= 0 && names.wanted("type")) r = sd_bus_message_append(reply, "{sv}", "type", "s", "separator");
    } else {
      if (r >= 0 && names.wanted("label")) {
        const std::string label = menu_label(item.label);
        r = sd_bus_message_append(reply, "{sv}", "label", "s", label.c_str());
      }
      if (r >= 0 && names.wanted("enabled")) r = sd_bus_message_append(reply, "{sv}", "enabled", "b", item.enabled ? 1 : 0);
    }
    if (r >= 0 && names.wanted("visible")) r = sd_bus_message_append(reply, "{sv}", "visible", "b", 1);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // The root item's properties: it holds the menu.
  static int append_root_properties(sd_bus_message* reply, const Strv& names) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (r >= 0 && names.wanted("children-display")) {
      r = sd_bus_message_append(reply, "{sv}", "children-display", "s", "submenu");
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // An item as (ia{sv}av), with no children.
  static int append_item(sd_bus_message* reply, const MenuItem& item, const Strv& names) {
    int r = sd_bus_message_open_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_append(reply, "i", item.id);
    if (r >= 0) r = append_properties(reply, item, names);
    // The 0 is the element count of an empty array. The field must still be written, because the
    // struct's signature includes it.
    if (r >= 0) r = sd_bus_message_append(reply, "av", 0);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // Replies with the revision and the tree from parent down. The menu is flat: for an item the
  // depth makes no difference, and for the root 0 gives the root alone while any other value,
  // negative ones included, gives all items.
  static int get_layout(sd_bus_message* m, void* p, sd_bus_error* error) {
    int32_t parent = 0;
    int32_t depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    Strv names;
    r = sd_bus_message_read_strv(m, &names.v);
    if (r < 0) return r;
    DbusMenu& s = self(p);
    MessageRef reply;
    // Held until the reply is sent, so the revision matches the items and the second find(parent)
    // cannot return null after the check below.
    std::lock_guard lock(s.mutex_);
    if (parent != 0 && !s.find(parent)) return sd_bus_error_setf(error, INVALID_ARGS, "no menu item %d", parent);
    r = sd_bus_message_new_method_return(m, &reply.m);
    if (r >= 0) r = sd_bus_message_append(reply.m, "u", s.revision_);
    if (parent != 0) {
      if (r >= 0) r = append_item(reply.m, *s.find(parent), names);
    } else {
      if (r >= 0) r = sd_bus_message_open_container(reply.m, 'r', "ia{sv}av");
      if (r >= 0) r = sd_bus_message_append(reply.m, "i", 0);
      if (r >= 0) r = append_root_properties(reply.m, names);
      if (r >= 0) r = sd_bus_message_open_container(reply.m, 'a', "v");
      if (depth != 0) {
        for (const MenuItem& item : s.menu_) {
          // Children are variants, each holding one struct. The variant's signature needs the
          // parentheses, while the 'r' container opened in append_item takes the fields without
          // them.
          if (r >= 0) r = sd_bus_message_open_container(reply.m, 'v', "(ia{sv}av)");
          if (r >= 0) r = append_item(reply.m, item, names);
          if (r >= 0) r = sd_bus_message_close_container(reply.m);
        }
      }
      if (r >= 0) r = sd_bus_message_close_container(reply.m);
      if (r >= 0) r = sd_bus_message_close_container(reply.m);
    }
    if (r < 0) return r;
    return sd_bus_send(nullptr, reply.m, nullptr);
  }

  // An empty id list asks for the root and every item. Otherwise the answer follows menu order,
  // lists an item once even if its id was repeated, and leaves out unknown ids without an error.
  static int get_group_properties(sd_bus_message* m, void* p, sd_bus_error*) {
    std::vector<int32_t> ids;
    const void* data = nullptr;
    size_t size = 0;
    // The size is in bytes, so 12 bytes are 3 ids. The data belongs to the message; the ids are
    // copied out of it.
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    ids.resize(size / sizeof(int32_t));
    if (size) std::memcpy(ids.data(), data, ids.size() * sizeof(int32_t));
    Strv names;
    r = sd_bus_message_read_strv(m, &names.v);
    if (r < 0) return r;
    DbusMenu& s = self(p);
    MessageRef reply;
    std::lock_guard lock(s.mutex_);
    r = sd_bus_message_new_method_return(m, &reply.m);
    if (r >= 0) r = sd_bus_message_open_container(reply.m, 'a', "(ia{sv})");
    // Menu libraries ask for the root's properties too.
    bool root = ids.empty();
    for (int32_t id : ids) root = root || id == 0;
    if (root) {
      if (r >= 0) r = sd_bus_message_open_container(reply.m, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply.m, "i", 0);
      if (r >= 0) r = append_root_properties(reply.m, names);
      if (r >= 0) r = sd_bus_message_close_container(reply.m);
    }
    for (const MenuItem& item : s.menu_) {
      bool asked = ids.empty();
      for (int32_t id : ids) asked = asked || id == item.id;
      if (!asked) continue;
      if (r >= 0) r = sd_bus_message_open_container(reply.m, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(reply.m, "i", item.id);
      if (r >= 0) r = append_properties(reply.m, item, names);
      if (r >= 0) r = sd_bus_message_close_container(reply.m);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply.m);
    if (r < 0) return r;
    return sd_bus_send(nullptr, reply.m, nullptr);
  }

  static int get_property(sd_bus_message* m, void* p, sd_bus_error* error) {
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    DbusMenu& s = self(p);
    const std::string_view property = name;
    // The root has no MenuItem for find to return, so its one property is answered before the
    // search.
    if (id == 0 && property == "children-display") return sd_bus_reply_method_return(m, "v", "s", "submenu");
    std::lock_guard lock(s.mutex_);
    const MenuItem* item = s.find(id);
    if (!item) return sd_bus_error_setf(error, INVALID_ARGS, "no menu item %d", id);
    if (property == "label" && item->kind == ItemKind::standard) {
      const std::string label = menu_label(item->label);
      return sd_bus_reply_method_return(m, "v", "s", label.c_str());
    }
    if (property == "enabled") return sd_bus_reply_method_return(m, "v", "b", item->enabled ? 1 : 0);
    if (property == "visible") return sd_bus_reply_method_return(m, "v", "b", 1);
    // Unlike append_properties, which omits the default, a direct question gets "standard" spelled
    // out.
    if (property == "type") {
      return sd_bus_reply_method_return(m, "v", "s", item->kind == ItemKind::separator ? "separator" : "standard");
    }
    return sd_bus_error_setf(error, INVALID_ARGS, "no property %s", name);
  }

  // A known id gets an empty reply for any kind of event, though only "clicked" has an effect. The
  // lock is not taken here, since key_for takes it and a std::mutex must not be locked twice by
  // one thread.
  static int event(sd_bus_message* m, void* p, sd_bus_error* error) {
    int32_t id = 0;
    const char* kind = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &kind);
    if (r < 0) return r;
    r = sd_bus_message_skip(m, "vu");
    if (r < 0) return r;
    if (!self(p).menu_event(id, kind)) return sd_bus_error_setf(error, INVALID_ARGS, "no menu item %d", id);
    return sd_bus_reply_method_return(m, "");
  }

  // Handles each event as soon as it is read, in the order sent. An unknown id does not fail the
  // call: it is collected for the reply, and the events after it still run.
  static int event_group(sd_bus_message* m, void* p, sd_bus_error*) {
    std::vector<int32_t> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    for (;;) {
      // Returns 0 at the end of the array, which is how the loop ends.
      r = sd_bus_message_enter_container(m, 'r', "isvu");
      if (r < 0) return r;
      if (r == 0) break;
      int32_t id = 0;
      const char* kind = nullptr;
      r = sd_bus_message_read(m, "is", &id, &kind);
      if (r >= 0) r = sd_bus_message_skip(m, "vu");
      if (r >= 0) r = sd_bus_message_exit_container(m);
      if (r < 0) return r;
      if (!self(p).menu_event(id, kind)) unknown.push_back(id);
    }
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    MessageRef reply;
    r = sd_bus_message_new_method_return(m, &reply.m);
    // The length is in bytes: two unknown ids give 8, and none gives an empty array.
    if (r >= 0) r = sd_bus_message_append_array(reply.m, 'i', unknown.data(), unknown.size() * sizeof(int32_t));
    if (r < 0) return r;
    return sd_bus_send(nullptr, reply.m, nullptr);
  }

  static int about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "b", 0);  // the menu is always current
  }

  static int about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
    int r = sd_bus_message_skip(m, "ai");
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "aiai", 0, 0);
  }

  static int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                         sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
  }

  static int get_menu_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                             sd_bus_error*) {
    return sd_bus_message_append(reply, "s", std::string_view(property) == "TextDirection" ? "ltr" : "normal");
  }

  static int get_theme_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
  }

  // Static because sd-bus keeps a pointer to the table instead of copying it. Each signature must
  // agree with what its handler reads and appends, and the CONST flag holds because those getters
  // return fixed values.
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Version", "u", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("TextDirection", "s", get_menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", get_menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "as", get_theme_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("GetProperty", "is", "v", get_property, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Event", "isvu", "", event, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", event_group, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShow", "i", "b", about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
        SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
        SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }
};

// No slot is kept, so the registration lasts as long as the connection. The last argument comes
// back to the handlers as p.
int DbusMenu::add_to(sd_bus* bus) {
  return sd_bus_add_object_vtable(bus, nullptr, MENU_PATH, MENU_INTERFACE, Calls::vtable(), this);
}

bool DbusMenu::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  // Runs before the move below empties the argument. Keys are added or overwritten but not
  // removed, so a click on a replaced menu still finds its key.
  for (const MenuItem& item : menu) {
    if (!item.key.empty()) keys_[item.id] = item.key;
  }
  menu_ = std::move(menu);
  ++revision_;
  layout_changed_ = true;
  changed_labels_.clear();  // the new layout carries them
  return true;
}

bool DbusMenu::set_label(int32_t id, std::string label) {
  std::lock_guard lock(mutex_);
  MenuItem* item = find(id);
  if (!item || item->label == label) return false;
  item->label = std::move(label);
  // A pending LayoutUpdated makes the host fetch the menu again, label included, so the id is
  // queued only without one.
  if (!layout_changed_) changed_labels_.push_back(id);
  return true;
}

// Copies what to send under the lock and sends without it, so the GUI thread does not wait on the
// bus. A change made in between sets the notes again and goes out with the next call.
void DbusMenu::emit_changes(sd_bus* bus) {
  bool layout = false;
  uint32_t revision = 0;
  std::vector<std::pair<int32_t, std::string>> labels;
  {
    std::lock_guard lock(mutex_);
    layout = std::exchange(layout_changed_, false);
    revision = revision_;
    for (int32_t id : changed_labels_) {
      // The text is read now, not when the id was queued, so an id queued twice carries its latest
      // label both times.
      if (const MenuItem* item = find(id)) labels.emplace_back(id, menu_label(item->label));
    }
    changed_labels_.clear();
  }
  if (layout) (void)sd_bus_emit_signal(bus, MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", revision, 0);
  if (labels.empty()) return;
  MessageRef signal;
  int r = sd_bus_message_new_signal(bus, &signal.m, MENU_PATH, MENU_INTERFACE, "ItemsPropertiesUpdated");
  if (r >= 0) r = sd_bus_message_open_container(signal.m, 'a', "(ia{sv})");
  for (const auto& [id, label] : labels) {
    if (r >= 0) r = sd_bus_message_open_container(signal.m, 'r', "ia{sv}");
    if (r >= 0) r = sd_bus_message_append(signal.m, "i", id);
    if (r >= 0) r = sd_bus_message_append(signal.m, "a{sv}", 1, "label", "s", label.c_str());
    if (r >= 0) r = sd_bus_message_close_container(signal.m);
  }
  if (r >= 0) r = sd_bus_message_close_container(signal.m);
  // The signal's second array names removed properties. None are reported here, but the signature
  // needs the array.
  if (r >= 0) r = sd_bus_message_append(signal.m, "a(ias)", 0);
  if (r >= 0) (void)sd_bus_send(bus, signal.m, nullptr);
}

// The pointer leads into menu_ and dangles once set_menu replaces the vector, so it must not be
// kept past the lock.
MenuItem* DbusMenu::find(int32_t id) {
  for (MenuItem& item : menu_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// The key of a chosen item: of the current menu, or of an earlier one, since the host may
// still show a menu that has just been replaced.
std::optional<std::string> DbusMenu::key_for(int32_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = keys_.find(id); it != keys_.end()) return it->second;
  // The root (0), which hosts tell when the menu opens and closes, a status line or a separator.
  if (id == 0 || find(id)) return std::string();
  return std::nullopt;
}

// Applies one menu event; false when the id names no item.
bool DbusMenu::menu_event(int32_t id, std::string_view kind) {
  // This is a copy, and key_for has released the lock by the time it returns, so on_choice_ may
  // call set_menu or set_label without deadlock.
  std::optional<std::string> key = key_for(id);
  if (!key) return false;
  if (kind == "clicked" && !key->empty() && on_choice_) deliver([&] { on_choice_(*key); });
  return true;
}

}  // namespace kivo::gui::tray::detail
