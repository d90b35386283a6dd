#pragma once
// A private D-Bus session bus for the tray tests, with a stand-in for the desktop's
// StatusNotifierWatcher and a host that looks at the tray item the way a panel does.
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

// A dbus-daemon of its own, ended with the object. `address()` is empty when the daemon cannot
// run here.
class PrivateBus {
public:
  PrivateBus();
  const std::string& address() const { return address_; }
  // Ends the daemon now, dropping every connection.
  void kill();

private:
  TempDir dir_{"kivo-bus"};
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

// A new client connection to the bus at `address`; aborts the test on failure.
sd_bus* connect_bus(const std::string& address);

// Takes the watcher's name and object on its own connection and thread. It records each item
// that registers, and answers with an error instead when it is made to refuse.
class FakeWatcher {
public:
  explicit FakeWatcher(const std::string& address, bool refuse = false);
  ~FakeWatcher();
  std::vector<std::string> registered() const;
  // Waits, with a generous deadline, until `count` items have registered; false if they do not.
  bool wait_for_items(size_t count) const;

private:
  static int on_register(sd_bus_message* m, void* self, sd_bus_error* error);
  void run();

  sd_bus* bus_ = nullptr;
  int wake_fd_ = -1;
  bool refuse_;
  mutable std::mutex mutex_;
  mutable std::condition_variable registered_cv_;
  std::vector<std::string> registered_;
  bool stop_ = false;
  std::thread thread_;
};

// One menu item as the host sees it.
struct HostItem {
  int32_t id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  bool operator==(const HostItem&) const = default;
};

struct Pixmap {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> argb;
};

// The panel's side, on the test's thread: calls the item synchronously and collects its signals.
class Host {
public:
  Host(const std::string& address, std::string item);
  ~Host();

  std::string string_property(const char* name);
  bool bool_property(const char* name);
  std::string object_property(const char* name);
  std::vector<Pixmap> icon_pixmap();
  // The ToolTip's title text.
  std::string tooltip();

  // The menu's revision and the root's items, by GetLayout.
  std::pair<uint32_t, std::vector<HostItem>> layout();
  // The bus number of the item labelled `label` in the current layout; fails the test if none.
  int32_t id_of(const std::string& label);

  // Method calls to the item; the error name when it answered with one.
  std::optional<std::string> call_item(const char* method, const char* signature, int32_t a, int32_t b);
  std::optional<std::string> menu_event(int32_t id, const char* kind);
  // EventGroup with "clicked" for each id; the ids the item did not know.
  std::vector<int32_t> menu_event_group(const std::vector<int32_t>& ids);

  bool name_has_owner();

  // Signals received so far.
  std::vector<uint32_t> layout_updates;                              // revisions
  std::vector<std::vector<std::pair<int32_t, std::string>>> label_updates;  // (id, label) per signal
  int tooltip_updates = 0;

  // Processes incoming messages until `done` holds or a generous deadline passes; false then.
  bool wait_until(const std::function<bool()>& done);

private:
  static int on_signal(sd_bus_message* m, void* self, sd_bus_error* error);

  sd_bus* bus_;
  std::string item_;
};

}  // namespace kivo::test
