/*
 * Turns byte strings, paths, times and counts into short display texts. The case and trimming
 * functions convert UTF-8 to ICU's UTF-16 string, work there and convert back, so malformed input
 * comes out as U+FFFD whatever else is done to it. The path functions drop trailing slashes first
 * and then go through the same conversion, since a file name may hold arbitrary bytes. Nothing is
 * kept between calls.
 */
#include "desktop/src/gui/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <cmath>
#include <fmt/format.h>

namespace kivo::gui {

namespace {

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace

std::string valid_utf8(std::string_view text) { return utf8(unicode(text)); }

std::string upper(std::string_view text) {
  icu::UnicodeString u = unicode(text);
  // The root locale keeps the result independent of the user's language; under a Turkish locale
  // "i" would become a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  return utf8(u);
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  icu::UnicodeString u = unicode(text);
  // Steps over one code point, which takes one or two UTF-16 units, so a surrogate pair is not cut
  // in half.
  const int32_t first_end = u.moveIndex32(0, 1);
  icu::UnicodeString first(u, 0, first_end);
  first.toUpper(icu::Locale::getRoot());
  return utf8(first) + utf8(icu::UnicodeString(u, first_end));
}

std::string trim(std::string_view text) {
  icu::UnicodeString u = unicode(text);
  int32_t begin = 0;
  int32_t end = u.length();
  while (begin < end && u_isUWhiteSpace(u.char32At(begin))) begin = u.moveIndex32(begin, 1);
  while (end > begin) {
    // `end` is exclusive, so the last character starts one code point before it. Text of white
    // space alone leaves begin equal to end above and comes out empty.
    const int32_t before = u.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(u.char32At(before))) break;
    end = before;
  }
  return utf8(icu::UnicodeString(u, begin, end - begin));
}

namespace {

// "photos/" names the folder photos, as "photos" does; "/" stays "/".
std::filesystem::path without_trailing_slashes(const std::filesystem::path& path) {
  // With the slash left on, filename() of "photos/" would be empty.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string folder_name(const std::filesystem::path& given) {
  const std::filesystem::path path = without_trailing_slashes(given);
  const std::filesystem::path name = path.filename();
  // "/" has no file name; "a/.." names no folder of its own: show the path as it is.
  const std::string& shown = (name.empty() || name == "..") ? path.native() : name.native();
  return utf8(unicode(shown));
}

std::string short_path(const std::filesystem::path& given) {
  const std::filesystem::path path = without_trailing_slashes(given);
  const std::filesystem::path parent = path.parent_path();
  // "photos" has an empty parent, and "/" is its own parent.
  if (parent.empty() || parent == path) return folder_name(path);
  return folder_name(parent) + "/" + folder_name(path);
}

std::string countdown(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point now) {
  const float remaining = deadline > now ? std::chrono::duration<float>(deadline - now).count() : 0.0f;
  // 2.1 s left shows as 3 and 0.2 s as 1; zero falls through to the last text.
  const float seconds = std::ceil(remaining);
  if (seconds >= 1.0f) return fmt::format("retrying in {} s", static_cast<uint64_t>(seconds));
  return "reconnecting\u2026";
}

std::string countdown(std::chrono::steady_clock::time_point deadline) {
  return countdown(deadline, std::chrono::steady_clock::now());
}

std::string duration_text(std::chrono::duration<double> duration) {
  struct Unit {
    const char* name;
    double seconds;
  };
  static constexpr Unit units[] = {{"year", 365 * 86400.0}, {"week", 7 * 86400.0}, {"day", 86400.0},
                                   {"hour", 3600.0},        {"minute", 60.0},      {"second", 1.0}};
  const double total = std::max(0.0, duration.count());
  for (size_t i = 0; i + 1 < std::size(units); ++i) {
    const Unit& unit = units[i];
    const double half_smaller = units[i + 1].seconds / 2.0;
    // For minutes the bar is 90 s less half a second. 89.5 s passes it, and since 89.5 / 60 rounds
    // to 1, the minimum of 2 below makes it "2 minutes".
    if (total + half_smaller >= 1.5 * unit.seconds) {
      const double count = std::max(2.0, std::floor(total / unit.seconds + 0.5));
      return fmt::format("{} {}s", static_cast<uint64_t>(count), unit.name);
    }
  }
  const auto count = static_cast<uint64_t>(std::floor(total + 0.5));
  return fmt::format("{} second{}", count, count == 1 ? "" : "s");
}

std::string file_count_text(uint64_t count) {
  std::string digits = std::to_string(count);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // In "1234" three digits remain at i = 1, so the comma goes there; i > 0 stops "123" from
    // becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return fmt::format("{} file{}", grouped, count == 1 ? "" : "s");
}

}  // namespace kivo::gui
