/*
 * Runs a throwaway session bus and puts test doubles on both sides of a tray item. PrivateBus must
 * come up first, because its address is what the other two connect to. FakeWatcher answers
 * registrations on its own thread, guarding its list with a mutex, and the service name recorded
 * there is what a Host is then given to call. Host works on the caller's thread: its getters block
 * for a reply, while signals are stored only when wait_until dispatches them.
 */
#include "tests/desktop/tray_bus.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kivo::test {

namespace {

constexpr const char* DAEMON = "/usr/bin/dbus-daemon";
constexpr const char* SETPRIV = "/usr/bin/setpriv";
constexpr const char* ITEM_PATH = "/StatusNotifierItem";
constexpr const char* ITEM_INTERFACE = "org.kde.StatusNotifierItem";
constexpr const char* MENU_PATH = "/MenuBar";
constexpr const char* MENU_INTERFACE = "com.canonical.dbusmenu";
// Far more than any call or signal needs, even on a loaded machine.
constexpr auto DEADLINE = std::chrono::seconds(60);
// In microseconds, as sd-bus expects: 60'000'000 is 60 seconds, the same span as DEADLINE.
constexpr uint64_t CALL_TIMEOUT_USEC = 60'000'000;

// Frees the error at the end of the scope, on each return path. Strings such as e.name belong to
// it, so they are copied before it goes.
struct Error {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~Error() { sd_bus_error_free(&e); }
};
// Drops the message reference at scope end; unref accepts null, so a call that never filled m is
// fine. Pointers read out of a message die with it.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

}  // namespace

// When the daemon is not installed this returns early with daemon_ null and address_ empty, which
// lets tests skip.
PrivateBus::PrivateBus() {
  if (!std::filesystem::exists(DAEMON)) return;
  const auto config = dir_ / "bus.conf";
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the daemon starts and reads it.
  std::ofstream(config) << "<busconfig>\n"
                           "  <type>session</type>\n"
                           "  <listen>unix:dir="
                        << dir_.path().string()
                        << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                           "    <allow eavesdrop=\"true\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  // With --nofork the daemon stays the process that was started, so a signal sent through daemon_
  // reaches it. --print-address=1 sends the address to standard output, where it is read below.
  std::vector<std::string> args = {"--config-file=" + config.string(), "--nofork", "--print-address=1"};
  // Through setpriv, when it is there, the daemon dies with a test that is killed half-way.
  if (std::filesystem::exists(SETPRIV)) {
    // Gives setpriv --pdeathsig KILL -- /usr/bin/dbus-daemon --config-file=… and so on. setpriv
    // then replaces itself with the daemon, so the process id stays the same and kill() still hits
    // the daemon.
    args.insert(args.begin(), {"--pdeathsig", "KILL", "--", DAEMON});
    daemon_ = std::make_unique<Process>(SETPRIV, args);
  } else {
    daemon_ = std::make_unique<Process>(DAEMON, args);
  }
  // The daemon prints its address once it is listening, so a filled address_ means clients can
  // connect.
  if (auto line = daemon_->read_line()) address_ = *line;
}

// Waits after the signal, so the daemon is gone when this returns. address_ keeps its old text.
void PrivateBus::kill() {
  if (!daemon_) return;
  daemon_->signal(SIGKILL);
  (void)daemon_->wait();
}

// The caller owns the returned connection. A failure is recorded in the running test and null
// comes back, so callers check before using it.
sd_bus* connect_bus(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  // Each step runs only if the one before succeeded, so r still holds the first negative errno
  // when it is reported below.
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  // Makes sd-bus say Hello to the daemon and get a unique name, without which a bus daemon routes
  // nothing for it. It has to be set before the start.
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_USEC);
  if (r < 0) {
    ADD_FAILURE() << "connecting to " << address << ": " << std::strerror(-r);
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// --- FakeWatcher ---

FakeWatcher::FakeWatcher(const std::string& address, bool refuse) : refuse_(refuse) {
  // Static because sd-bus keeps a pointer to the table instead of copying it.
  static const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", on_register, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };
  bus_ = connect_bus(address);
  if (!bus_) return;
  // The object goes up before the name is requested, so whoever sees the name also finds the
  // object. The null slot ties its lifetime to the connection.
  EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                     vtable, this),
            0);
  // Waits for the daemon's answer, so the name is held once the constructor returns. With no
  // flags, a name somebody else holds is an error, not a place in a queue.
  EXPECT_GE(sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0), 0);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  // Started last: a connection must not be used from two threads at once, and from here until the
  // join it belongs to run().
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before the connection is closed, since run() uses it. If connecting failed
// there is no thread, and the closing call accepts null.
FakeWatcher::~FakeWatcher() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    // The eventfd stays readable until somebody reads it. A write that lands between the stop_
    // check and poll() in run() therefore still wakes the poll.
    uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  sd_bus_flush_close_unref(bus_);
}

std::vector<std::string> FakeWatcher::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

bool FakeWatcher::wait_for_items(size_t count) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so items registered earlier count. More than `count`
  // items also satisfies it.
  return registered_cv_.wait_for(lock, DEADLINE, [&] { return registered_.size() >= count; });
}

// Runs on the watcher's thread, called from sd_bus_process in run(). The item is stored before the
// reply is sent, so a caller that has its answer already finds itself in registered(). A refused
// item is not stored.
int FakeWatcher::on_register(sd_bus_message* m, void* p, sd_bus_error* error) {
  auto* self = static_cast<FakeWatcher*>(p);
  const char* service = nullptr;
  int r = sd_bus_message_read(m, "s", &service);
  if (r < 0) return r;
  // Returns a negative errno, which sd-bus turns into an error reply with this name and text.
  if (self->refuse_) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.Failed", "no room in this tray");
  {
    std::lock_guard lock(self->mutex_);
    // `service` points into the message, so the text is copied here.
    self->registered_.emplace_back(service);
  }
  self->registered_cv_.notify_all();
  return sd_bus_reply_method_return(m, "");
}

void FakeWatcher::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    int r = sd_bus_process(bus_, nullptr);
    // A lost connection, as after PrivateBus::kill(), ends the loop; the destructor still joins
    // the thread.
    if (r < 0) return;
    // A positive result means something was handled and more may be queued inside sd-bus, where
    // poll() would not see it. Only a zero leads to sleeping.
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {wake_fd_, POLLIN, 0}};
    (void)poll(fds, 2, -1);
  }
}

// --- Host ---

Host::Host(const std::string& address, std::string item) : bus_(connect_bus(address)), item_(std::move(item)) {
  if (!bus_) return;
  const char* rules[] = {
      "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'",
      "type='signal',interface='com.canonical.dbusmenu',member='ItemsPropertiesUpdated'",
      "type='signal',interface='org.kde.StatusNotifierItem',member='NewToolTip'",
  };
  // Each call returns after the daemon has accepted the rule, so signals sent after construction
  // are not missed.
  for (const char* rule : rules) EXPECT_GE(sd_bus_add_match(bus_, nullptr, rule, on_signal, this), 0) << rule;
}

Host::~Host() { sd_bus_flush_close_unref(bus_); }

int Host::on_signal(sd_bus_message* m, void* p, sd_bus_error*) {
  auto* self = static_cast<Host*>(p);
  const std::string member = sd_bus_message_get_member(m);
  if (member == "LayoutUpdated") {
    uint32_t revision = 0;
    int32_t parent = 0;
    if (sd_bus_message_read(m, "ui", &revision, &parent) >= 0) self->layout_updates.push_back(revision);
  } else if (member == "ItemsPropertiesUpdated") {
    std::vector<std::pair<int32_t, std::string>> changes;
    // Collects only labels: an update of item 5 with label "12%" becomes {(5, "12%")}. A signal
    // without labels still adds an empty entry, keeping one entry per signal.
    if (sd_bus_message_enter_container(m, 'a', "(ia{sv})") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'r', "ia{sv}") > 0) {
      int32_t id = 0;
      sd_bus_message_read(m, "i", &id);
      sd_bus_message_enter_container(m, 'a', "{sv}");
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* name = nullptr;
        sd_bus_message_read(m, "s", &name);
        if (std::string_view(name) == "label") {
          const char* label = nullptr;
          sd_bus_message_read(m, "v", "s", &label);
          changes.emplace_back(id, label);
        } else {
          // The value must be stepped over, because a container can't be left while part of it is
          // unread.
          sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    }
    self->label_updates.push_back(std::move(changes));
  } else if (member == "NewToolTip") {
    ++self->tooltip_updates;
  }
  return 0;
}

// Handles all queued messages before testing `done`, so it judges the newest state. The wait may
// end early for any message; the loop then tests again with the time that is left.
bool Host::wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + DEADLINE;
  for (;;) {
    while (sd_bus_process(bus_, nullptr) > 0) {
    }
    if (done()) return true;
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    sd_bus_wait(bus_, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
  }
}

std::string Host::string_property(const char* name) {
  Error error;
  char* value = nullptr;
  // On success the string is allocated for the caller, hence the free() below. On failure the test
  // is marked failed and the result is empty.
  int r = sd_bus_get_property_string(bus_, item_.c_str(), ITEM_PATH, ITEM_INTERFACE, name, &error.e, &value);
  EXPECT_GE(r, 0) << name << ": " << (error.e.message ? error.e.message : "");
  std::string out = value ? value : "";
  free(value);
  return out;
}

bool Host::bool_property(const char* name) {
  Error error;
  // An int, not a bool, because sd-bus writes four bytes for type 'b'. A failed read leaves -1,
  // which comes back as false.
  int value = -1;
  int r = sd_bus_get_property_trivial(bus_, item_.c_str(), ITEM_PATH, ITEM_INTERFACE, name, &error.e, 'b', &value);
  EXPECT_GE(r, 0) << name;
  return value == 1;
}

std::string Host::object_property(const char* name) {
  Error error;
  Message reply;
  int r = sd_bus_get_property(bus_, item_.c_str(), ITEM_PATH, ITEM_INTERFACE, name, &error.e, &reply.m, "o");
  EXPECT_GE(r, 0) << name;
  const char* path = nullptr;
  if (r >= 0) sd_bus_message_read(reply.m, "o", &path);
  return path ? path : "";
}

namespace {
// Reads from the message's current position and leaves it just past the array, which tooltip()
// relies on. The bytes are copied in the order sent; a 32 by 32 picture gives 4096 of them.
std::vector<Pixmap> read_pixmaps(sd_bus_message* m) {
  std::vector<Pixmap> out;
  if (sd_bus_message_enter_container(m, 'a', "(iiay)") < 0) return out;
  while (sd_bus_message_enter_container(m, 'r', "iiay") > 0) {
    Pixmap p;
    const void* data = nullptr;
    size_t size = 0;
    sd_bus_message_read(m, "ii", &p.width, &p.height);
    sd_bus_message_read_array(m, 'y', &data, &size);
    p.argb.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
    sd_bus_message_exit_container(m);
    out.push_back(std::move(p));
  }
  sd_bus_message_exit_container(m);
  return out;
}
}  // namespace

std::vector<Pixmap> Host::icon_pixmap() {
  Error error;
  Message reply;
  int r = sd_bus_get_property(bus_, item_.c_str(), ITEM_PATH, ITEM_INTERFACE, "IconPixmap", &error.e, &reply.m,
                              "a(iiay)");
  EXPECT_GE(r, 0);
  return r >= 0 ? read_pixmaps(reply.m) : std::vector<Pixmap>{};
}

std::string Host::tooltip() {
  Error error;
  Message reply;
  int r = sd_bus_get_property(bus_, item_.c_str(), ITEM_PATH, ITEM_INTERFACE, "ToolTip", &error.e, &reply.m,
                              "(sa(iiay)ss)");
  EXPECT_GE(r, 0);
  if (r < 0) return {};
  const char* icon = nullptr;
  const char* title = nullptr;
  const char* text = nullptr;
  sd_bus_message_enter_container(reply.m, 'r', "sa(iiay)ss");
  sd_bus_message_read(reply.m, "s", &icon);
  // The result is dropped; the call only moves past the pictures to the title.
  read_pixmaps(reply.m);
  sd_bus_message_read(reply.m, "ss", &title, &text);
  return title ? title : "";
}

std::pair<uint32_t, std::vector<HostItem>> Host::layout() {
  Error error;
  Message reply;
  // Asks for the root (0), at any depth (-1), with an empty list of property names (the last 0 is
  // its length), which means all properties.
  int r = sd_bus_call_method(bus_, item_.c_str(), MENU_PATH, MENU_INTERFACE, "GetLayout", &error.e, &reply.m,
                             "iias", 0, -1, 0);
  EXPECT_GE(r, 0) << (error.e.message ? error.e.message : "");
  std::pair<uint32_t, std::vector<HostItem>> out;
  if (r < 0) return out;
  sd_bus_message* m = reply.m;
  sd_bus_message_read(m, "u", &out.first);
  sd_bus_message_enter_container(m, 'r', "ia{sv}av");
  int32_t root = -1;
  sd_bus_message_read(m, "i", &root);
  EXPECT_EQ(root, 0);
  sd_bus_message_skip(m, "a{sv}");
  sd_bus_message_enter_container(m, 'a', "v");
  while (sd_bus_message_enter_container(m, 'v', "(ia{sv}av)") > 0) {
    // Properties the item leaves out keep these defaults, so an entry sent with only type
    // "separator" reads as enabled with an empty label.
    HostItem item;
    sd_bus_message_enter_container(m, 'r', "ia{sv}av");
    sd_bus_message_read(m, "i", &item.id);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      sd_bus_message_read(m, "s", &name);
      const std::string_view n = name;
      if (n == "label" || n == "type") {
        const char* value = nullptr;
        sd_bus_message_read(m, "v", "s", &value);
        (n == "label" ? item.label : item.type) = value;
      } else if (n == "enabled") {
        int value = 1;
        sd_bus_message_read(m, "v", "b", &value);
        item.enabled = value != 0;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    // Submenus are not modelled by HostItem, so children are counted and a nonzero count fails the
    // test.
    size_t children = 0;
    sd_bus_message_enter_container(m, 'a', "v");
    while (sd_bus_message_skip(m, "v") > 0) ++children;
    sd_bus_message_exit_container(m);
    EXPECT_EQ(children, 0u) << "item " << item.id << " has children";
    // Leaves the struct, then the variant around it, so the loop can enter the next child.
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
    out.second.push_back(std::move(item));
  }
  return out;
}

// Fetches the layout anew and takes the first exact match on the label as sent, so underscores
// must be doubled here too.
int32_t Host::id_of(const std::string& label) {
  for (const HostItem& item : layout().second) {
    if (item.label == label) return item.id;
  }
  ADD_FAILURE() << "no item labelled " << label;
  return -1;
}

std::optional<std::string> Host::call_item(const char* method, const char* signature, int32_t a, int32_t b) {
  Error error;
  int r = 0;
  // For "is" the argument `b` is unused: ("Scroll", "is", 3, 0) sends 3 and "vertical". Any other
  // signature is sent as "ii".
  if (std::string_view(signature) == "is") {
    r = sd_bus_call_method(bus_, item_.c_str(), ITEM_PATH, ITEM_INTERFACE, method, &error.e, nullptr, "is", a,
                           "vertical");
  } else {
    r = sd_bus_call_method(bus_, item_.c_str(), ITEM_PATH, ITEM_INTERFACE, method, &error.e, nullptr, "ii", a, b);
  }
  if (r < 0) return std::string(error.e.name ? error.e.name : "error");
  return std::nullopt;
}

std::optional<std::string> Host::menu_event(int32_t id, const char* kind) {
  Error error;
  // The event carries an empty string as its data and 0 as its timestamp.
  int r = sd_bus_call_method(bus_, item_.c_str(), MENU_PATH, MENU_INTERFACE, "Event", &error.e, nullptr, "isvu", id,
                             kind, "s", "", 0u);
  if (r < 0) return std::string(error.e.name ? error.e.name : "error");
  return std::nullopt;
}

std::vector<int32_t> Host::menu_event_group(const std::vector<int32_t>& ids) {
  Message call;
  Message reply;
  Error error;
  int r = sd_bus_message_new_method_call(bus_, &call.m, item_.c_str(), MENU_PATH, MENU_INTERFACE, "EventGroup");
  if (r >= 0) r = sd_bus_message_open_container(call.m, 'a', "(isvu)");
  for (int32_t id : ids) {
    if (r >= 0) r = sd_bus_message_append(call.m, "(isvu)", id, "clicked", "s", "", 0u);
  }
  if (r >= 0) r = sd_bus_message_close_container(call.m);
  if (r >= 0) r = sd_bus_call(bus_, call.m, CALL_TIMEOUT_USEC, &error.e, &reply.m);
  EXPECT_GE(r, 0) << (error.e.message ? error.e.message : "");
  std::vector<int32_t> unknown;
  if (r < 0) return unknown;
  const void* data = nullptr;
  size_t size = 0;
  sd_bus_message_read_array(reply.m, 'i', &data, &size);
  // The size is in bytes: a reply holding just 4242 has 4, giving one id. An empty result also
  // follows a failed call, which has already failed the test.
  unknown.resize(size / sizeof(int32_t));
  if (size) std::memcpy(unknown.data(), data, size);
  return unknown;
}

bool Host::name_has_owner() {
  Error error;
  Message reply;
  // Asks the daemon, not the item, so it gets an answer after the item has left the bus.
  int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error.e, &reply.m, "s", item_.c_str());
  EXPECT_GE(r, 0);
  int has = 0;
  if (r >= 0) sd_bus_message_read(reply.m, "b", &has);
  return has != 0;
}

}  // namespace kivo::test
