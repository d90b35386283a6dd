#pragma once
// The window shell's per-application storage: text values under text keys, kept in one JSON file
// in the application's data folder. The file is replaced atomically (a temporary file renamed
// over it), so a crash mid-save leaves the old settings; a damaged or foreign file reads as empty.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::gui {

// The application's data folder: the application id in lower case below XDG_DATA_HOME when that
// is set and absolute, else below ~/.local/share; none without either.
std::optional<std::filesystem::path> data_dir(std::string_view app_id);

class Storage {
public:
  // The storage kept in `folder` (the folder need not exist yet). Reading never fails: a missing,
  // unreadable or damaged file gives an empty storage.
  static Storage open(std::filesystem::path folder);

  std::optional<std::string> get(std::string_view key) const;
  void set(std::string_view key, std::string value);

  // Writes the values when they changed since the last read or write, creating the folder (0700)
  // first. Returns false when that failed; the values stay in memory and the next flush tries
  // again.
  bool flush();

  const std::filesystem::path& file() const { return file_; }

private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::map<std::string, std::string, std::less<>> values_;
  bool dirty_ = false;
};

}  // namespace kivo::gui
