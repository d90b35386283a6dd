// The StatusNotifierItem over sd-bus, with its menu (`DbusMenu`) on the same connection. One
// thread owns the connection: it answers the host's calls, emits the change signals and calls the
// handlers. The GUI thread only changes the shared state under its locks and wakes that thread
// through an eventfd.
#include "desktop/src/gui/tray/status_notifier.hpp"

#include "desktop/src/gui/tray/detail/dbus_menu.hpp"
#include "desktop/src/gui/tray/detail/sd_bus_util.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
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

namespace {

constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
// Used both to address the watcher and to recognise it in `on_owner_changed`.
constexpr const char* WATCHER_NAME = "org.kde.StatusNotifierWatcher";
constexpr const char* WATCHER_PATH = "/StatusNotifierWatcher";
constexpr const char* WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

// Tells the items of one process apart on the bus.
std::atomic<unsigned> item_counter{0};

using detail::errno_text;
using detail::MessageRef;
using detail::MENU_PATH;

// Owns the connection and the eventfd from construction on, also when `start` fails. `start` may
// run only once, since the future of `registered_` can be taken only once.
class StatusNotifier final : public Icon {
public:
  // Members are initialised in the order of their declaration, so `handlers_` is filled before
  // `menu_` is built from it.
  StatusNotifier(sd_bus* bus, int wake_fd, const Image& image, std::string tooltip, Handlers handlers)
      : bus_(bus), wake_fd_(wake_fd), handlers_(std::move(handlers)), menu_(handlers_.menu), tooltip_(std::move(tooltip)) {
    pixmap_width_ = image.width;
    pixmap_height_ = image.height;
    // The protocol's pixmaps are ARGB32 in network byte order: A, R, G, B per pixel.
    pixmap_.resize(image.rgba.size());
    // Moves alpha to the front: the bytes 10 20 30 255 become 255 10 20 30. Bytes after the last
    // whole pixel are left at 0.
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
    // The bus keeps `this` as the callbacks' user data, so the object must not move while the
    // connection lives.
    int r = sd_bus_add_object_vtable(bus_, nullptr, ITEM_PATH, ITEM_INTERFACE, item_vtable(), this);
    if (r < 0) return std::unexpected("exporting the tray item failed: " + errno_text(r));
    r = menu_.add_to(bus_);
    if (r < 0) return std::unexpected("exporting the tray menu failed: " + errno_text(r));
    // The first item of process 4242 is called org.kde.StatusNotifierItem-4242-1. The name is kept
    // because every new watcher has to be told it again.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_counter);
    r = sd_bus_request_name(bus_, bus_name_.c_str(), 0);
    if (r < 0) return std::unexpected("taking the bus name " + bus_name_ + " failed: " + errno_text(r));
    // A panel that restarts brings a new watcher, which knows nothing of the item.
    r = sd_bus_match_signal(bus_, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "NameOwnerChanged", &StatusNotifier::on_owner_changed, this);
    if (r < 0) return std::unexpected("watching the tray's watcher failed: " + errno_text(r));
    // Set before the thread starts, so `begin_registration` can read it there without a lock.
    timeout_ = timeout;
    auto registered = registered_.get_future();
    // From here on only the bus thread touches the connection. It registers the item itself, so
    // that a watcher which asks the item about itself before it answers is served meanwhile.
    thread_ = std::thread([this] { run(); });
    // Blocks the caller until the watcher answers, the call times out or cannot be sent, or the
    // connection is lost. After an error the thread still runs, and the destructor ends it.
    std::string error = registered.get();
    if (!error.empty()) return std::unexpected(error);
    return {};
  }

  void set_menu(Menu menu) override {
    if (menu_.set_menu(std::move(menu))) wake();
  }

  void set_label(int32_t id, std::string label) override {
    if (menu_.set_label(id, std::move(label))) wake();
  }

  // True means the text is stored, not that it is on screen. Several changes before the bus thread
  // gets to them end in one signal, and the host then reads the newest text.
  bool set_tooltip(std::string text) override {
    {
      std::lock_guard lock(mutex_);
      if (dead_) return false;
      tooltip_ = std::move(text);
      tooltip_changed_ = true;
    }
    // Called after the lock is released, so the bus thread does not wake up only to wait for the
    // mutex.
    wake();
    return true;
  }

private:
  // --- The bus thread ---

  void run() {
    begin_registration();
    for (;;) {
      // Comes first in each round, so a wake that ends the poll below leads straight to the
      // signals, and to the check of `stop_`.
      if (!emit_pending()) break;
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) {
        lost();
        break;
      }
      // There may be more to do. Messages already read into the connection do not make its
      // descriptor readable again, so polling before the queue is empty could leave them lying.
      if (r > 0) continue;
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {wake_fd_, POLLIN, 0}};
      // Both getters report failure as a negative number, which `poll` would not treat as an
      // error.
      if (fds[0].fd < 0 || fds[0].events < 0) {
        lost();
        break;
      }
      r = poll(fds, 2, poll_timeout());
      if (r < 0 && errno != EINTR) {
        lost();
        break;
      }
      // One read sets the eventfd's counter back to 0, however many wakes it holds. Without it
      // every later poll would return at once.
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)::read(wake_fd_, &count, sizeof count);
      }
    }
    // The connection is gone or the icon is ending: wait for the end.
    for (;;) {
      {
        // Checked before each wait. A wake that comes between the check and the poll stays in the
        // counter and ends the poll at once, so the stop cannot be missed.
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

  // Converts the bus's deadline, an absolute time in microseconds on the monotonic clock, to the
  // relative milliseconds `poll` takes; -1 waits without a limit. Needed so that a call without an
  // answer times out although nothing arrives.
  int poll_timeout() {
    uint64_t until = 0;
    if (sd_bus_get_timeout(bus_, &until) < 0 || until == UINT64_MAX) return -1;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
    if (until <= now) return 0;
    // Rounded up, so that 1500 microseconds become 2 ms: rounding down would wake the loop before
    // the deadline and make it spin. The cap keeps the value inside an int, and the loop simply
    // asks again after it.
    return static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60'000));
  }

  // Settling here keeps `start` from waiting forever when the connection ends before the watcher
  // answers. Later on only `dead_` matters, which makes `set_tooltip` return false.
  void lost() {
    std::lock_guard lock(mutex_);
    dead_ = true;
    settle_registration("the session bus closed the connection");
  }

  // The caller holds `mutex_`. The flag is needed because setting a promise twice throws, and
  // every new watcher brings another answer.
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
    // The match covers every name on the bus, so others are dropped here. An empty new owner means
    // the watcher went away; only its return needs a registration.
    if (std::string_view(name) != WATCHER_NAME || !new_owner || !*new_owner) return 0;
    static_cast<StatusNotifier*>(self_ptr)->begin_registration();
    return 0;
  }

  // Asks the watcher to take the item; the first answer settles `start`, later ones (after a
  // new watcher came) change nothing whatever they say.
  void begin_registration() {
    // Runs on the bus thread, from `run` and from `on_owner_changed`, in both cases without
    // `mutex_` held, as the failure branch takes it.
    MessageRef call;
    int r = sd_bus_message_new_method_call(bus_, &call.m, WATCHER_NAME, WATCHER_PATH, WATCHER_INTERFACE,
                                           "RegisterStatusNotifierItem");
    if (r >= 0) r = sd_bus_message_set_auto_start(call.m, 0);  // a missing watcher means no tray
    // Each step runs only if the one before succeeded, so `r` keeps the first error for the text
    // below.
    if (r >= 0) r = sd_bus_message_append(call.m, "s", bus_name_.c_str());
    if (r >= 0) {
      // Asynchronous, so the loop can go on serving the watcher's own questions. The timeout goes
      // over in microseconds: 10'000 ms become 10'000'000.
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
    // A timeout or an absent watcher also arrives here as an error reply. Without an error the
    // text stays empty, which `start` reads as success.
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
    bool tip = false;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return false;
      // Taken and cleared in one step under the lock, while the signal goes out after it. A
      // tooltip set in between raises the flag again and is announced in the next round.
      tip = std::exchange(tooltip_changed_, false);
    }
    menu_.emit_changes(bus_);
    // The signal carries no text; it tells the host to read the ToolTip property again, which
    // `get_tooltip` answers.
    if (tip) (void)sd_bus_emit_signal(bus_, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", "");
    return true;
  }

  void wake() {
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }

  // The thread has to be joined before the connection is closed, as both would otherwise use it at
  // once. The icon must not be destroyed from one of its handlers: they run on the bus thread,
  // which cannot join itself. When `start` failed early there is no thread, and only the bus and
  // the eventfd are released.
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

  // This and the next two differ only in the button they report; the method the host picks is what
  // tells the buttons apart.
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
    // A negative result makes sd-bus answer the host with an error.
    if (r < 0) return r;
    StatusNotifier& s = self(p);
    // The event goes to the handler before the call is answered, so a host that has its answer
    // knows it was delivered.
    if (s.handlers_.icon) {
      // The host reports a finished click at the pointer, not the icon's rectangle.
      IconEvent event{.kind = IconEventKind::click, .button = button, .state = ButtonState::up,
                      .rect = Anchor{.x = static_cast<double>(x), .y = static_cast<double>(y)}};
      // `mutex_` is not held here, so a handler that sets the tooltip does not lock itself out.
      detail::deliver([&] { s.handlers_.icon(event); });
    }
    return sd_bus_reply_method_return(m, "");
  }

  // The handler learns only that there was scrolling: distance and orientation are read but not
  // passed on.
  static int scroll(sd_bus_message* m, void* p, sd_bus_error*) {
    int32_t delta = 0;
    const char* orientation = nullptr;
    int r = sd_bus_message_read(m, "is", &delta, &orientation);
    if (r < 0) return r;
    StatusNotifier& s = self(p);
    if (s.handlers_.icon) {
      IconEvent event;
      event.kind = IconEventKind::scroll;
      detail::deliver([&] { s.handlers_.icon(event); });
    }
    return sd_bus_reply_method_return(m, "");
  }

  // Serves several properties, told apart by the name sd-bus passes in. One that is not listed,
  // such as IconName, gets the initial `value`.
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

  // Answers ItemIsMenu: the item takes clicks itself, so the host should send Activate instead of
  // opening the menu for them.
  static int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
  }

  static int get_menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    return sd_bus_message_append(reply, "o", MENU_PATH);
  }

  static int get_no_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                           sd_bus_error*) {
    // The 0 is the number of array elements, so no pixmap fields follow it.
    return sd_bus_message_append(reply, "a(iiay)", 0);
  }

  // Writes an array holding one pixmap, for the icon and again inside the tooltip. It needs no
  // lock, since the pixels are written only in the constructor, before the bus thread exists.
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
      // Copied so that the GUI thread is not held up while the reply is built.
      std::lock_guard lock(s.mutex_);
      text = s.tooltip_;
    }
    // The fields are icon name, pixmaps, title and description, in this order; the tooltip goes
    // out as the title.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r >= 0) r = sd_bus_message_append(reply, "s", "");
    if (r >= 0) r = s.append_pixmap(reply);
    if (r >= 0) r = sd_bus_message_append(reply, "ss", text.c_str(), "");
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // The table is static because sd-bus keeps a pointer to it for as long as the object is
  // exported.
  static const sd_bus_vtable* item_vtable() {
    // Each entry's signature must match what its getter appends or its handler reads. ToolTip is
    // the one property without the constant flag, because its value changes while the item is
    // exported.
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


  // Used by the creating thread until `thread_` starts, then by that thread alone, and again by
  // the destroying thread after the join.
  sd_bus* bus_;
  int wake_fd_;
  // Constant, so the bus thread reads it without a lock.
  const Handlers handlers_;
  std::vector<uint8_t> pixmap_;  // ARGB32, network byte order; never changes
  int32_t pixmap_width_ = 0;
  int32_t pixmap_height_ = 0;
  std::string bus_name_;
  std::chrono::milliseconds timeout_{0};
  std::thread thread_;
  std::promise<std::string> registered_;  // empty text: the watcher took the item

  detail::DbusMenu menu_;

  std::mutex mutex_;
  // Guarded by `mutex_`:
  std::string tooltip_;
  // Raised by `set_tooltip`, cleared by `emit_pending`. It starts false because the first text
  // needs no signal.
  bool tooltip_changed_ = false;
  bool registration_settled_ = false;
  bool dead_ = false;  // the connection is lost: nothing shows any more
  // Set once by `shut_down` and not reset; both loops of `run` end on it.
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
    // Makes sd-bus greet the bus daemon and obtain a unique name; without it the connection would
    // be a plain one between two peers.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
  }
  if (r < 0) {
    // Accepts null, so it also fits when opening failed before there was a connection.
    sd_bus_unref(bus);
    return std::unexpected("no tray: the session bus cannot be reached: " + errno_text(r));
  }
  // Non-blocking, so that reading an empty counter cannot hang the bus thread; close-on-exec keeps
  // the descriptor out of child processes.
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    sd_bus_flush_close_unref(bus);
    return std::unexpected("no tray: " + errno_text(errno));
  }
  // From here on the item owns the bus and the eventfd.
  auto item = std::make_unique<StatusNotifier>(bus, wake_fd, image, std::move(tooltip), std::move(handlers));
  auto started = item->start(options.timeout);
  // Leaving here destroys the item, which stops its thread and closes the connection.
  if (!started) return std::unexpected(started.error());
  return item;
}

}  // namespace kivo::gui::tray
