#pragma once
// Clock times in the user's own format, without seconds: "14:05" or "02:05 PM".
#include <chrono>
#include <string>
#include <string_view>

namespace kivo::gui::clock {

// The local time of `t` formatted with `pattern()`. Never fails.
std::string time(std::chrono::system_clock::time_point t);

// The strftime pattern for clock times, worked out once per process from the locale's
// time-of-day format (the program sets LC_TIME from the environment at start-up) and then kept,
// even if the locale changes. The first caller computes it; concurrent callers wait for it.
const std::string& pattern();

// How `pattern()` turns a locale's time-of-day format into the clock pattern: "%r" and "%T"
// spelled out, seconds removed, "%H:%M" when nothing usable is left.
std::string pattern_from(std::string_view locale_format);

}  // namespace kivo::gui::clock
