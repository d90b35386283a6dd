#pragma once
// Texts the views show: case changes by the full Unicode rules, path names, the retry countdown,
// durations and file counts. Pure functions, safe on any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::gui {

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

// Upper case by the full Unicode rules ("straße" -> "STRASSE"). Invalid UTF-8 becomes U+FFFD.
std::string upper(std::string_view text);

// The first character in upper case (possibly several characters), the rest unchanged.
std::string capitalize(std::string_view text);

// `text` without leading and trailing Unicode white space.
std::string trim(std::string_view text);

// The last component of `path` as text (invalid UTF-8 replaced); the whole path when it has no
// last component, like "/" or a path ending in "..".
std::string folder_name(const std::filesystem::path& path);

// "Downloads/photos": the parent's and the path's folder names; without a parent just the name.
std::string short_path(const std::filesystem::path& path);

// The retry countdown: "retrying in 3 s" with the time left rounded up to whole seconds, or
// "reconnecting…" once the deadline has come.
std::string countdown(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now);
std::string countdown(std::chrono::steady_clock::time_point deadline);

// "2 minutes", "89 seconds", "24 hours", "2 days": the largest unit that the duration reaches
// one and a half times of (allowing half of the next smaller unit), rounded, never "1 hour".
std::string duration_text(std::chrono::duration<double> duration);

// "1 file", "0 files", "1,234 files".
std::string file_count_text(uint64_t count);

}  // namespace kivo::gui
