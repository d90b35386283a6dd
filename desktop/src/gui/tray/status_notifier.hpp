#pragma once
// The tray icon as a StatusNotifierItem on the D-Bus session bus, with its menu exported through
// the com.canonical.dbusmenu interface. The desktop's tray host finds the item through the
// StatusNotifierWatcher; without a watcher there is no icon.
#include "desktop/src/gui/texture.hpp"
#include "desktop/src/gui/tray/icon_service.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace kivo::gui::tray {

struct BusOptions {
  // The bus to join; empty for the user's session bus.
  std::string address;
  // How long registering with the watcher may take before the program goes on without a tray.
  std::chrono::milliseconds timeout{10'000};
};

// Joins the bus, exports the item with `image` (RGBA, 32 x 32 or any size) and `tooltip` and
// without a menu, and registers it with the watcher. The bus is served on a thread of the
// icon's own, which calls `handlers`; it ends when the icon is destroyed.
//
// Fails, with a text for the log, when there is no session bus, no watcher, or the watcher
// refuses the item; the caller then runs without a tray.
std::expected<std::unique_ptr<Icon>, std::string> create_status_notifier(const Image& image, std::string tooltip,
                                                                        Handlers handlers,
                                                                        const BusOptions& options = {});

}  // namespace kivo::gui::tray
