/*
 * Keeps string settings in memory, backed by one JSON file. `open` fills the map, `get` and `set`
 * touch only memory, and `flush` replaces the file. `dirty_` links the last two, so changes reach
 * the disk only when `flush` is called.
 */
#include "desktop/src/gui/storage.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kivo::gui {

namespace {

constexpr const char* FILE_NAME = "settings.json";

// One write may take only part of the data, so the view shrinks until it is empty.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> data_dir(std::string_view app_id) {
  std::string name(app_id);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  // A relative value is ignored and `HOME` used instead. With "Kivo" and /home/u the result is
  // /home/u/.local/share/kivo.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / name;
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / name;
  return std::nullopt;
}

Storage Storage::open(std::filesystem::path folder) {
  Storage storage;
  storage.file_ = folder / FILE_NAME;
  storage.folder_ = std::move(folder);
  std::ifstream in(storage.file_, std::ios::binary);
  if (!in) return storage;
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // Text that fails to parse is not an object either, so it also yields empty settings.
  if (!parsed.is_object()) return storage;
  for (const auto& [key, value] : parsed.items())
    if (value.is_string()) storage.values_[key] = value.get<std::string>();
  return storage;
}

std::optional<std::string> Storage::get(std::string_view key) const {
  auto found = values_.find(key);
  if (found == values_.end()) return std::nullopt;
  return found->second;
}

void Storage::set(std::string_view key, std::string value) {
  auto found = values_.find(key);
  // Storing an equal value leaves `dirty_` alone, which spares the disk on repeated saves.
  if (found != values_.end() && found->second == value) return;
  values_.insert_or_assign(std::string(key), std::move(value));
  dirty_ = true;
}

bool Storage::flush() {
  std::error_code ec;
  // A file deleted meanwhile is written again even without changes.
  if (!dirty_ && std::filesystem::exists(file_, ec)) return true;
  const bool created = std::filesystem::create_directories(folder_, ec);
  if (ec) return false;
  if (created) ::chmod(folder_.c_str(), 0700);

  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : values_) object[key] = value;
  // Invalid UTF-8 in a value (a save folder from a foreign file system) is replaced, not thrown.
  const std::string text = object.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  // The same folder keeps the rename within one file system, where it replaces the old file in one
  // step.
  std::string temp = (folder_ / (std::string(FILE_NAME) + ".XXXXXX")).native();
  const int fd = ::mkstemp(temp.data());  // 0600, a new file
  if (fd < 0) return false;
  // Synced before the rename, so a crash cannot leave the final name on unwritten data.
  const bool written = write_all(fd, text) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), file_.c_str()) != 0) {
    ::unlink(temp.c_str());
    // The old file and `dirty_` are unchanged, so the next flush tries again.
    return false;
  }
  dirty_ = false;
  return true;
}

}  // namespace kivo::gui
