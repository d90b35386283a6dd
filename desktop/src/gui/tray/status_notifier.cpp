// The StatusNotifierItem and its dbusmenu over sd-bus. One thread owns the bus connection: it
// answers the host's calls, emits the change signals and calls the handlers. The GUI thread only
// changes the shared model under the lock and wakes that thread through an eventfd.
#include "desktop/src/gui/tray/status_notifier.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace kivo::gui::tray {

std::string menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
constexpr const char* INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";

// Tells the items of one process apart on the bus.
std::atomic<unsigned> item_counter{0};

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

// Frees a string array that sd-bus allocated.
struct Strv {
  char** v = nullptr;
  ~Strv() {
    if (!v) return;
    for (char** p = v; *p; ++p) free(*p);
    free(v);
  }
  bool wanted(const char* name) const {
    if (!v || !*v) return true;  // no names: every property
    for (char** p = v; *p; ++p) {
      if (std::strcmp(*p, name) == 0) return true;
    }
    return false;
  }
};

struct MessageRef {
  sd_bus_message* m = nullptr;
  ~MessageRef() { sd_bus_message_unref(m); }
};

class StatusNotifier final : public Icon {
public:
  StatusNotifier(sd_bus* bus, int wake_fd, const Image& image, std::string tooltip, Handlers handlers)
      : bus_(bus), wake_fd_(wake_fd), handlers_(std::move(handlers)), tooltip_(std::move(tooltip)) {
    pixmap_width_ = image.width;
    pixmap_height_ = image.height;
    // The protocol's pixmaps are ARGB32 in network byte order: A, R, G, B per pixel.
    pixmap_.resize(image.rgba.size());
    for (size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
      pixmap_[i] = image.rgba[i + 3];
      pixmap_[i + 1] = image.rgba[i];
      pixmap_[i + 2] = image.rgba[i + 1];
      pixmap_[i + 3] = image.rgba[i + 2];
    }
  }

  ~StatusNotifier() override { shut_down(); }

  // Exports both objects, takes a name and registers it with the watcher. On failure the
  // object is left for the destructor to take down.
  std::expected<void, std::string> start(std::chrono::milliseconds timeout) {
    int r = sd_bus_add_object_vtable(bus_, nullptr, ITEM_PATH, ITEM_INTERFACE, item_vtable(), this);
    if (r < 0) return std::unexpected("exporting the tray item failed: " + errno_text(r));
    r = sd_bus_add_object_vtable(bus_, nullptr, MENU_PATH, MENU_INTERFACE, menu_vtable(), this);
    if (r < 0) return std::unexpected("exporting the tray menu failed: " + errno_text(r));
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_counter);
    r = sd_bus_request_name(bus_, bus_name_.c_str(), 0);
    if (r < 0) return std::unexpected("taking the bus name " + bus_name_ + " failed: " + errno_text(r));
    // A panel that restarts brings a new watcher, which knows nothing of the item.
    r = sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", &StatusNotifier::on_owner_changed, this);
    if (r < 0) return std::unexpected("watching the tray's watcher failed: " + errno_text(r));
    timeout_ = timeout;
    auto registered = registered_.get_future();
    // From here on only the bus thread touches the connection. It registers the item itself, so
    // that a watcher which asks the item about itself before it answers is served meanwhile.
    thread_ = std::thread([this] { run(); });
    std::string error = registered.get();
    if (!error.empty()) return std::unexpected(error);
    return {};
  }

  void set_menu(Menu menu) override {
    {
      std::lock_guard lock(mutex_);
      for (const MenuItem& item : menu) {
        if (!item.key.empty()) keys_[item.id] = item.key;
      }
      menu_ = std::move(menu);
      ++revision_;
      layout_changed_ = true;
      changed_labels_.clear();  // the new layout carries them
    }
    wake();
  }

  void set_label(int32_t id, std::string label) override {
    {
      std::lock_guard lock(mutex_);
      MenuItem* item = find(id);
      if (!item || item->label == label) return;
      item->label = std::move(label);
      if (!layout_changed_) changed_labels_.push_back(id);
    }
    wake();
  }

  bool set_tooltip(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      if (dead_) return false;
      tooltip_ = std::move(text);
      tooltip_changed_ = true;
    }
    wake();
    return true;
  }

private:
  // --- The bus thread ---

  void run() {
    begin_registration();
    for (;;) {
      if (!emit_pending()) break;
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        lost();
        break;
      }
      if (r > 0) continue;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {wake_fd_, POLLIN, 0}};
      if (fds[0].fd < 0 || fds[0].events < 0) {
        lost();
        break;
      }
      r = poll(fds, 2, poll_timeout());
      if (r < 0 && errno != EINTR) {
        lost();
        break;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)::read(wake_fd_, &count, sizeof count);
      }
    }
    // The connection is gone or the icon is ending: wait for the end.
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
      }
      pollfd fd{wake_fd_, POLLIN, 0};
      if (poll(&fd, 1, -1) > 0) {
        uint64_t count = 0;
        (void)::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  int poll_timeout() {
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    if (until <= now) return 0;
    return static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60'000));
  }

  void lost() {
    std::lock_guard lock(mutex_);
    dead_ = true;
    settle_registration("the session bus closed the connection");
  }

  void settle_registration(const std::string& error) {
    if (registration_settled_) return;
    registration_settled_ = true;
    registered_.set_value(error);
  }

  static int on_owner_changed(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
    if (std::string_view(name) != WATCHER_NAME || !new_owner || !*new_owner) return 0;
    static_cast<StatusNotifier*>(self_ptr)->begin_registration();
    return 0;
  }

  // Asks the watcher to take the item; the first answer settles `start`, later ones (after a
  // new watcher came) change nothing whatever they say.
  void begin_registration() {
    MessageRef call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, WATCHER_NAME, WATCHER_PATH, WATCHER_INTERFACE,
                                           "RegisterStatusNotifierItem");
    if (r >= 0) r = sd_bus_message_set_auto_start(call.m, 0);  // a missing watcher means no tray
    if (r >= 0) r = sd_bus_message_append(call.m, "s", bus_name_.c_str());
    if (r >= 0) {
      r = sd_bus_call_async(bus_, nullptr, call.m, &StatusNotifier::on_registered, this,
                            static_cast<uint64_t>(timeout_.count()) * 1000);
    }
    if (r < 0) {
      std::lock_guard lock(mutex_);
      settle_registration("registering the tray item failed: " + errno_text(r));
    }
  }

  static int on_registered(sd_bus_message* reply, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<StatusNotifier*>(self_ptr);
    std::string error;
    if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
      error = std::string("no tray: the status notifier watcher did not take the item: ") +
              (e->message ? e->message : e->name ? e->name : "unknown error");
    }
    std::lock_guard lock(self->mutex_);
    self->settle_registration(error);
    return 0;
  }

  // Sends the signals for what changed since the last time; false once the icon is stopping.
  bool emit_pending() {
    bool layout = false;
    bool tip = false;
    std::vector<std::pair<int32_t, std::string>> labels;
    uint32_t revision = 0;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
      layout = std::exchange(layout_changed_, false);
      tip = std::exchange(tooltip_changed_, false);
      for (int32_t id : changed_labels_) {
        if (const MenuItem* item = find(id)) labels.emplace_back(id, menu_label(item->label));
      }
      changed_labels_.clear();
      revision = revision_;
    }
    if (layout) {
      (void)sd_bus_emit_signal(bus_, MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", revision, 0);
    }
    if (!labels.empty()) emit_labels(labels);
    if (tip) (void)sd_bus_emit_signal(bus_, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", "");
    return true;
  }

  void emit_labels(const std::vector<std::pair<int32_t, std::string>>& labels) {
    MessageRef signal;
    int r = sd_bus_message_new_signal(bus_, &signal.m, MENU_PATH, MENU_INTERFACE, "ItemsPropertiesUpdated");
    if (r >= 0) r = sd_bus_message_open_container(signal.m, 'a', "(ia{sv})");
    for (const auto& [id, label] : labels) {
      if (r >= 0) r = sd_bus_message_open_container(signal.m, 'r', "ia{sv}");
      if (r >= 0) r = sd_bus_message_append(signal.m, "i", id);
      if (r >= 0) r = sd_bus_message_append(signal.m, "a{sv}", 1, "label", "s", label.c_str());
      if (r >= 0) r = sd_bus_message_close_container(signal.m);
    }
    if (r >= 0) r = sd_bus_message_close_container(signal.m);
    if (r >= 0) r = sd_bus_message_append(signal.m, "a(ias)", 0);
    if (r >= 0) (void)sd_bus_send(bus_, signal.m, nullptr);
  }

  // --- Shared model, under the lock ---

  MenuItem* find(int32_t id) {
    for (MenuItem& item : menu_) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }

  void wake() {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  void shut_down() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        stop_ = true;
      }
      wake();
      thread_.join();
    }
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }

  // --- Handlers of the host's calls (bus thread) ---

  static StatusNotifier& self(void* p) { return *static_cast<StatusNotifier*>(p); }

  // Hands an event to a handler before the call is answered, so a host that has its answer
  // knows the event was delivered. No exception may cross into sd-bus.
  template <class F>
  static void deliver(F&& f) {
    try {
      f();
    } catch (...) {
    }
  }

  static int activate(sd_bus_message* m, void* p, sd_bus_error*) {
    return pointer_event(m, p, MouseButton::left);
  }
  static int secondary_activate(sd_bus_message* m, void* p, sd_bus_error*) {
    return pointer_event(m, p, MouseButton::middle);
  }
  static int context_menu(sd_bus_message* m, void* p, sd_bus_error*) {
    return pointer_event(m, p, MouseButton::right);
  }

  static int pointer_event(sd_bus_message* m, void* p, MouseButton button) {
    int32_t x = 0;
    int32_t y = 0;
    int r = sd_bus_message_read(m, "ii", &x, &y);
    if (r < 0) return r;
    StatusNotifier& s = self(p);
    if (s.handlers_.icon) {
      // The host reports a finished click at the pointer, not the icon's rectangle.
      IconEvent event{.kind = IconEventKind::click, .button = button, .state = ButtonState::up,
                      .rect = Anchor{.x = static_cast<double>(x), .y = static_cast<double>(y)}};
      deliver([&] { s.handlers_.icon(event); });
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int scroll(sd_bus_message* m, void* p, sd_bus_error*) {
    int32_t delta = 0;
    const char* orientation = nullptr;
    int r = sd_bus_message_read(m, "is", &delta, &orientation);
    if (r < 0) return r;
    StatusNotifier& s = self(p);
    if (s.handlers_.icon) {
      IconEvent event;
      event.kind = IconEventKind::scroll;
      deliver([&] { s.handlers_.icon(event); });
    }
    return sd_bus_reply_method_return(m, "");
  }

  static int get_string(sd_bus* bus, const char* path, const char* interface, const char* property,
                        sd_bus_message* reply, void* p, sd_bus_error*) {
    const std::string_view name = property;
    const char* value = "";
    if (name == "Category") value = "ApplicationStatus";
    else if (name == "Id") value = "KivoTransfer";
    else if (name == "Title") value = "Kivo Transfer";
    else if (name == "Status") value = "Active";
    return sd_bus_message_append(reply, "s", value);
  }

  static int get_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
  }

  static int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }

  static int get_menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    return sd_bus_message_append(reply, "o", MENU_PATH);
  }

  static int get_no_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }

  int append_pixmap(sd_bus_message* reply) const {
    int r = sd_bus_message_open_container(reply, 'a', "(iiay)");
    if (r >= 0) r = sd_bus_message_open_container(reply, 'r', "iiay");
    if (r >= 0) r = sd_bus_message_append(reply, "ii", pixmap_width_, pixmap_height_);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'y', pixmap_.data(), pixmap_.size());
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int get_icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* p,
                             sd_bus_error*) {
    return self(p).append_pixmap(reply);
  }

  static int get_tooltip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* p,
                         sd_bus_error*) {
    StatusNotifier& s = self(p);
    std::string text;
    {
      std::lock_guard lock(s.mutex_);
      text = s.tooltip_;
    }
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = s.append_pixmap(reply);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", text.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static const sd_bus_vtable* item_vtable() {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("Category", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Id", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Title", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Status", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("WindowId", "i", get_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_icon_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_no_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_no_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("AttentionMovieName", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("IconThemePath", "s", get_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tooltip, 0, 0),
        SD_BUS_PROPERTY("ItemIsMenu", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_PROPERTY("Menu", "o", get_menu_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
        SD_BUS_METHOD("ContextMenu", "ii", "", context_menu, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Activate", "ii", "", activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("SecondaryActivate", "ii", "", secondary_activate, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Scroll", "is", "", scroll, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("NewTitle", "", 0),
        SD_BUS_SIGNAL("NewIcon", "", 0),
        SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
        SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
        SD_BUS_SIGNAL("NewToolTip", "", 0),
        SD_BUS_SIGNAL("NewStatus", "s", 0),
        SD_BUS_VTABLE_END,
    };
    return vtable;
  }

  // --- The menu (bus thread) ---

  // One item's properties, those of `names` (all when empty), as a{sv}.
  static int append_properties(sd_bus_message* reply, const MenuItem& item, const Strv& names) {
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (item.kind == ItemKind::separator) {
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
    if (r >= 0) r = sd_bus_message_append(reply, "av", 0);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  static int get_layout(sd_bus_message* m, void* p, sd_bus_error* error) {
    int32_t parent = 0;
    int32_t depth = 0;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r < 0) return r;
    Strv names;
    r = sd_bus_message_read_strv(m, &names.v);
    if (r < 0) return r;
    StatusNotifier& s = self(p);
    MessageRef reply;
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

  static int get_group_properties(sd_bus_message* m, void* p, sd_bus_error*) {
    std::vector<int32_t> ids;
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'i', &data, &size);
    if (r < 0) return r;
    ids.resize(size / sizeof(int32_t));
    if (size) std::memcpy(ids.data(), data, ids.size() * sizeof(int32_t));
    Strv names;
    r = sd_bus_message_read_strv(m, &names.v);
    if (r < 0) return r;
    StatusNotifier& s = self(p);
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
    StatusNotifier& s = self(p);
    const std::string_view property = name;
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
    if (property == "type") {
      return sd_bus_reply_method_return(m, "v", "s", item->kind == ItemKind::separator ? "separator" : "standard");
    }
    return sd_bus_error_setf(error, INVALID_ARGS, "no property %s", name);
  }

  // The key of a chosen item: of the current menu, or of an earlier one, since the host may
  // still show a menu that has just been replaced.
  std::optional<std::string> key_for(int32_t id) {
    std::lock_guard lock(mutex_);
    if (auto it = keys_.find(id); it != keys_.end()) return it->second;
    // The root (0), which hosts tell when the menu opens and closes, a status line or a separator.
    if (id == 0 || find(id)) return std::string();
    return std::nullopt;
  }

  // Applies one menu event; false when the id names no item.
  bool menu_event(int32_t id, std::string_view kind) {
    std::optional<std::string> key = key_for(id);
    if (!key) return false;
    if (kind == "clicked" && !key->empty() && handlers_.menu) deliver([&] { handlers_.menu(*key); });
    return true;
  }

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

  static int event_group(sd_bus_message* m, void* p, sd_bus_error*) {
    std::vector<int32_t> unknown;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    if (r < 0) return r;
    for (;;) {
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

  static const sd_bus_vtable* menu_vtable() {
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

  sd_bus* bus_;
  int wake_fd_;
  const Handlers handlers_;
  std::vector<uint8_t> pixmap_;  // ARGB32, network byte order; never changes
  int32_t pixmap_width_ = 0;
  int32_t pixmap_height_ = 0;
  std::string bus_name_;
  std::chrono::milliseconds timeout_{0};
  std::thread thread_;
  std::promise<std::string> registered_;  // empty text: the watcher took the item

  std::mutex mutex_;
  // Guarded by `mutex_`:
  Menu menu_;
  std::map<int32_t, std::string> keys_;  // every entry's key ever shown, by bus number
  uint32_t revision_ = 0;                // grows with every new menu
  std::string tooltip_;
  bool layout_changed_ = false;
  bool tooltip_changed_ = false;
  std::vector<int32_t> changed_labels_;  // labels changed since the last signal, current layout
  bool registration_settled_ = false;
  bool dead_ = false;  // the connection is lost: nothing shows any more
  bool stop_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Icon>, std::string> create_status_notifier(const Image& image, std::string tooltip,
                                                                        Handlers handlers,
                                                                        const BusOptions& options) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (options.address.empty()) {
    r = sd_bus_open_user(&bus);
  } else {
    r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, options.address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    sd_bus_unref(bus);
    return std::unexpected("no tray: the session bus cannot be reached: " + errno_text(r));
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    sd_bus_flush_close_unref(bus);
    return std::unexpected("no tray: " + errno_text(errno));
  }
  auto item = std::make_unique<StatusNotifier>(bus, wake_fd, image, std::move(tooltip), std::move(handlers));
  auto started = item->start(options.timeout);
  if (!started) return std::unexpected(started.error());
  return item;
}

}  // namespace kivo::gui::tray
