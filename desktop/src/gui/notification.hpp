#pragma once
// Desktop notifications through the session bus's notification service, and the icon file they
// point to.
#include "base/async/runtime.hpp"

#include <optional>
#include <string>

namespace kivo::gui {

inline constexpr const char* NOTIFICATION_APP_NAME = "Kivo Transfer";

// Shows one notification. Blocks until the service answered (a few seconds at most); every
// failure (no bus, no service, a refusal) is ignored. Any thread.
void show_notification(const std::string& summary, const std::string& body, const std::optional<std::string>& icon);

// Shows the notification from a blocking task of `runtime`, with the icon file; returns at once.
void notify_in_background(Runtime& runtime, std::string summary, std::string body);

namespace notification_icon {

// The program's icon as "icon.png" in its data folder, written on the first call of the process
// and then kept, also when it failed (none) or the file is gone later. Any thread; concurrent
// first calls write it once.
const std::optional<std::string>& ICON_FILE();

}  // namespace notification_icon

}  // namespace kivo::gui
