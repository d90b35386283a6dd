/*
 * Formats an instant as local clock text without seconds. The pattern is derived from the locale's
 * time format on first use and then shared by all callers; each call to `time` converts the
 * instant to local time and hands that pattern to strftime.
 */
#include "desktop/src/gui/clock.hpp"

#include "desktop/src/gui/text.hpp"

#include <langinfo.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string_view>

namespace kivo::gui::clock {

namespace {

constexpr std::string_view FALLBACK = "%H:%M";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Whether every "%" starts a conversion that strftime knows, with its optional E or O modifier.
bool valid_strftime(std::string_view pattern) {
  constexpr std::string_view conversions = "aAbBcCdDeFgGhHIjklmMnpPrRsStTuUVwWxXyYzZ+%";
  // The index also steps over the character after each "%", so "%%" is consumed as a pair and its
  // second "%" never opens a new conversion.
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') continue;
    if (++i == pattern.size()) return false;
    if (pattern[i] == 'E' || pattern[i] == 'O') {
      if (++i == pattern.size()) return false;
    }
    if (conversions.find(pattern[i]) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string pattern_from(std::string_view locale_format) {
  std::string pattern(locale_format);
  // "%r" and "%T" hide seconds inside them, so they are expanded before the removals: "%r" becomes
  // "%I:%M:%S %p" and ends as "%I:%M %p".
  replace_all(pattern, "%r", "%I:%M:%S %p");
  replace_all(pattern, "%T", "%H:%M:%S");
  replace_all(pattern, ":%S", "");
  replace_all(pattern, "%S", "");
  if (trim(pattern).empty() || !valid_strftime(pattern)) return std::string(FALLBACK);
  return pattern;
}

const std::string& pattern() {
  static std::once_flag once;
  static std::string format;
  std::call_once(once, [] {
    const char* locale_format = nl_langinfo(T_FMT);
    // The locale's bytes need not be UTF-8; invalid ones become U+FFFD on the way through ICU.
    format = pattern_from(locale_format ? valid_utf8(locale_format) : std::string());
  });
  return format;
}

std::string time(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (!localtime_r(&seconds, &local)) return {};
  char buffer[128];
  size_t n = std::strftime(buffer, sizeof buffer, pattern().c_str(), &local);
  // strftime returns 0 when the text does not fit the buffer; the short fallback does.
  if (n == 0) n = std::strftime(buffer, sizeof buffer, FALLBACK.data(), &local);
  return std::string(buffer, n);
}

}  // namespace kivo::gui::clock
