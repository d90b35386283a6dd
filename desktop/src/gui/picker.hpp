#pragma once
// The native file and folder pickers, and opening a web page in the browser.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::gui {

// Asks for several files, or for one folder; none when the user cancels or no picker can open.
// Modal: returns once the picker has closed. GUI thread.
std::optional<std::vector<std::filesystem::path>> native_pick(bool folder);

// Asks for the folder to save received files in, opening in `start`; none when the user cancels
// or no picker can open. Modal, GUI thread.
std::optional<std::filesystem::path> native_pick_save_dir(const std::filesystem::path& start);

// Opens `url` in the default browser. Returns at once; every failure is ignored.
void open_in_browser(const std::string& url);

}  // namespace kivo::gui
