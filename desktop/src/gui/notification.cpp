/*
 * Delivers desktop notifications over D-Bus without stalling the caller. App::notify either drops
 * a message or hands it to the installed notifier, while notify_in_background spawns a coroutine
 * that moves the work to a blocking thread. There the icon path is settled first, once per
 * process, and the bus call follows.
 */
#include "desktop/src/gui/notification.hpp"

#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/storage.hpp"
#include "transfer/src/lib/settings.hpp"

#include <gio/gio.h>

#include <fstream>
#include <span>
#include <system_error>

namespace kivo::assets {
extern const std::span<const unsigned char> icon_png;
}

namespace kivo::gui {

namespace {

namespace fs = std::filesystem;

constexpr const char* SERVICE = "org.freedesktop.Notifications";
constexpr const char* OBJECT = "/org/freedesktop/Notifications";
constexpr int CALL_TIMEOUT_MS = 5000;

// Gives the path of the written icon, or none as soon as a step fails, so a notification can still
// go out without it.
std::optional<std::string> write_icon() {
  const std::optional<fs::path> folder = data_dir(APP_ID);
  if (!folder) return std::nullopt;
  const fs::path file = *folder / "icon.png";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::nullopt;
  // Written beside and renamed over, so the name is replaced whatever stood there before.
  const fs::path partial = *folder / ".icon.png.partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(assets::icon_png.data()), static_cast<std::streamsize>(assets::icon_png.size()));
    // Closed before the check, because buffered bytes may only reach the disk here and a full disk
    // would otherwise go unnoticed.
    out.close();
    if (!out) {
      fs::remove(partial, ec);
      return std::nullopt;
    }
  }
  fs::rename(partial, file, ec);
  if (ec) {
    fs::remove(partial, ec);
    return std::nullopt;
  }
  std::string text = file.string();
  // D-Bus strings must be UTF-8, while a path on disk may hold any bytes.
  if (!transfer::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

void show_notification(const std::string& summary, const std::string& body, const std::optional<std::string>& icon) {
  // A connection of its own for each notification: nothing is shared between the blocking
  // threads, and a bus that goes away takes nothing of the program with it.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return;
  // Opening by address gives a private connection, so both flags are needed: one to authenticate
  // as the client, the other to register with the message bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  if (!bus) return;
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The 0 replaces no earlier notification, and -1 leaves the expiry to the service. g_variant_new
  // consumes both builders, left empty for no actions and no hints.
  GVariant* arguments = g_variant_new("(susssasa{sv}i)", NOTIFICATION_APP_NAME, 0u, icon ? icon->c_str() : "",
                                      summary.c_str(), body.c_str(), &actions, &hints, -1);
  // The call takes over the floating `arguments`, so they are not released here. A null reply
  // means failure or timeout.
  GVariant* reply = g_dbus_connection_call_sync(bus, SERVICE, OBJECT, SERVICE, "Notify", arguments,
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS,
                                                nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

namespace notification_icon {

const std::optional<std::string>& ICON_FILE() {
  // A static local is initialised once even when threads race, and a failed write is kept as none
  // and not retried.
  static const std::optional<std::string> file = write_icon();
  return file;
}

}  // namespace notification_icon

namespace {

// The strings are taken by value, since the coroutine can outlive the caller's own.
asio::awaitable<void> show_on_blocking_thread(std::string summary, std::string body) {
  auto job = [summary = std::move(summary), body = std::move(body)] {
    show_notification(summary, body, notification_icon::ICON_FILE());
  };
  co_await spawn_blocking(std::move(job));
}

}  // namespace

void notify_in_background(Runtime& runtime, std::string summary, std::string body) {
  // The handle is let go: the task ends by itself.
  runtime.spawn(show_on_blocking_thread(std::move(summary), std::move(body)));
}

void App::notify(const std::string& summary, std::string body) {
  if (!notify_enabled || !notifier) return;
  notifier(summary, std::move(body));
}

}  // namespace kivo::gui
