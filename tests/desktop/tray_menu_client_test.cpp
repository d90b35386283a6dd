// The tray menu as a real menu client library reads it: libdbusmenu-glib, which desktop panels
// use to show such menus, on the private bus.
#include "desktop/src/gui/tray/tray.hpp"
#include "tests/desktop/tray_bus.hpp"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;

// Runs GLib's default main context until `done` holds, waking now and then to look; false when
// a generous deadline passes first.
bool spin_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  const guint wake = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) {
      ok = true;
      break;
    }
    {
#if defined(__SANITIZE_ADDRESS__)
      // libdbusmenu-glib 18.10 loses two short strings while it reads a rebuilt layout; what
      // the library allocates while it dispatches on this thread is not this program's to check.
      // The tray's own code runs on its bus thread, which stays checked.
      __lsan::ScopedDisabler library_allocations;
#endif
      g_main_context_iteration(nullptr, TRUE);
    }
  }
  g_source_remove(wake);
  return ok;
}

struct ClientItem {
  std::string label;  // "---" for a separator
  bool enabled = true;
  bool operator==(const ClientItem&) const = default;
};

std::ostream& operator<<(std::ostream& os, const ClientItem& i) { return os << '"' << i.label << '"' << (i.enabled ? "" : " (disabled)"); }

std::vector<ClientItem> items_of(DbusmenuClient* client) {
  std::vector<ClientItem> out;
  DbusmenuMenuitem* root = dbusmenu_client_get_root(client);
  if (!root) return out;
  for (GList* l = dbusmenu_menuitem_get_children(root); l; l = l->next) {
    auto* mi = static_cast<DbusmenuMenuitem*>(l->data);
    const gchar* type = dbusmenu_menuitem_property_get(mi, "type");
    const gchar* label = dbusmenu_menuitem_property_get(mi, "label");
    ClientItem item;
    const bool separator = type && std::strcmp(type, "separator") == 0;
    item.label = separator ? "---" : label ? label : "";
    item.enabled = separator || dbusmenu_menuitem_property_get_bool(mi, "enabled");
    out.push_back(std::move(item));
  }
  return out;
}

DbusmenuMenuitem* child_labelled(DbusmenuClient* client, const char* label) {
  DbusmenuMenuitem* root = dbusmenu_client_get_root(client);
  for (GList* l = root ? dbusmenu_menuitem_get_children(root) : nullptr; l; l = l->next) {
    auto* mi = static_cast<DbusmenuMenuitem*>(l->data);
    const gchar* text = dbusmenu_menuitem_property_get(mi, "label");
    if (text && std::strcmp(text, label) == 0) return mi;
  }
  return nullptr;
}

TEST(TrayMenuClient, APanelsMenuLibraryShowsTheMenuFollowsItAndSendsTheChoice) {
  test::PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon (Debian package dbus-daemon) is needed for a private bus";
  // GLib joins the session bus named here; this process uses no other.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
  // GLib's shared session connection, which the library takes. It would end the process when
  // its bus goes away at the end of the test; it is closed first instead.
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  if (g_dbus_connection_is_closed(session)) {
    // GLib hands out the connection of an earlier run in this process, whose bus has gone.
    g_object_unref(session);
    GTEST_SKIP() << "GLib keeps its session connection for the whole process: run this test once per process";
  }
  g_dbus_connection_set_exit_on_close(session, FALSE);
  test::FakeWatcher watcher(bus.address());
  std::mutex mutex;
  std::vector<size_t> actions;
  auto tray = Tray::create(
      [&](TrayAction a) {
        std::lock_guard lock(mutex);
        actions.push_back(a.index());
      },
      {.address = bus.address(), .timeout = 60s});
  ASSERT_TRUE(tray);
  ASSERT_EQ(watcher.registered().size(), 1u);
  const auto t0 = Tray::Clock::now();
  tray->update("Sharing “a_b” · 1 B", "Waiting for the receiver", tray::SHARING, t0);

  DbusmenuClient* client = dbusmenu_client_new(watcher.registered()[0].c_str(), "/MenuBar");
  const std::vector<ClientItem> sharing = {
      {"Sharing “a__b” · 1 B", false}, {"Waiting for the receiver", false}, {"---", true},
      {"Copy Ticket", true},           {"Show Kivo Transfer", true},        {"Stop Sharing", true},
      {"---", true},                   {"Quit Kivo Transfer", true},
  };
  EXPECT_TRUE(spin_until([&] { return items_of(client) == sharing; })) << testing::PrintToString(items_of(client));

  // A new detail a second later reaches the client as a label change.
  tray->update("Sharing “a_b” · 1 B", "Receiver connected", tray::SHARING, t0 + 1s);
  EXPECT_TRUE(spin_until([&] {
    const auto items = items_of(client);
    return items.size() > 1 && items[1].label == "Receiver connected";
  })) << testing::PrintToString(items_of(client));

  // Choosing an entry in the client's menu hands its action on.
  DbusmenuMenuitem* copy = child_labelled(client, "Copy Ticket");
  ASSERT_NE(copy, nullptr);
  dbusmenu_menuitem_handle_event(copy, "clicked", g_variant_new_int32(0), 0);
  EXPECT_TRUE(spin_until([&] {
    std::lock_guard lock(mutex);
    return !actions.empty();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(actions, std::vector<size_t>{1});  // Copy
  }

  // A new state: the client follows the rebuilt layout.
  tray->update("Kivo Transfer · ready", std::nullopt, tray::SIGNED_IN, t0 + 2s);
  const std::vector<ClientItem> ready = {
      {"Kivo Transfer · ready", false},
      {"---", true},
      {"Send Files…", true},
      {"Send Folder…", true},
      {"Receive Ticket from Clipboard", true},
      {"Show Kivo Transfer", true},
      {"---", true},
      {"Quit Kivo Transfer", true},
  };
  EXPECT_TRUE(spin_until([&] { return items_of(client) == ready; })) << testing::PrintToString(items_of(client));
  g_object_unref(client);
  tray.reset();
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
}

}  // namespace
}  // namespace kivo::gui
