/*
 * Turns filter text into an optional default level plus a list of target directives, and answers
 * which level a given target gets. Parsing cuts the text at commas, trims each piece and gives up
 * at the first invalid one, so a partly read filter never reaches the caller. Lookups scan the
 * finished list and fall back to the default level, or to Off without one.
 */
#include "base/log/filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace kivo::log {

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  for (auto [name, level] : kLevels) {
    // The sizes must match first: this form of std::equal reads as many characters from `text` as
    // `name` has, and would run past a shorter one.
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        }))
      return level;
  }
  return std::nullopt;
}

namespace {

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Module paths: letters, digits, '_', ':', '-' and '.'.
bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' ||
           c == '.';
  });
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (true) {
    size_t comma = text.find(',');
    // Without a comma, substr(0, npos) takes all the remaining text as the last piece.
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      any = true;
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(piece);
        if (!level) return std::nullopt;
        f.default_ = *level;
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        auto level = parse_level(trim(piece.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        auto it = std::find_if(f.directives_.begin(), f.directives_.end(),
                               [&](const auto& d) { return d.first == target; });
        if (it != f.directives_.end()) it->second = *level;
        else f.directives_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Text with no directive at all, such as "" or " , ", is invalid rather than a filter with
  // everything off.
  if (!any) return std::nullopt;
  // Targets are unique by now, so sorting makes equality and the text form independent of the
  // order in which directives were given.
  std::sort(f.directives_.begin(), f.directives_.end());
  return f;
}

Filter Filter::default_filter() {
  return *parse("info,oruk=debug,kivo::net=debug");
}

Filter Filter::from_env() {
  const char* text = std::getenv("KIVO_LOG");
  if (text && *text) {
    if (auto f = parse(text)) return *f;
  }
  return default_filter();
}

// With "kivo=warn,kivo::net=trace", the target "kivo::net::x" matches both directives and gets
// Trace, since 9 characters beat 4. The prefix is plain text, so "kivo::network" matches as well.
Level Filter::level_for(std::string_view target) const noexcept {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.first) && (!best || d.first.size() > best->first.size())) best = &d;
  }
  if (best) return best->second;
  return default_.value_or(Level::Off);
}

Level Filter::most_verbose() const noexcept {
  Level most = default_.value_or(Level::Off);
  // Lower values are more verbose, hence the minimum: "info,oruk=debug" gives min(2, 1), which is
  // Debug.
  for (const auto& d : directives_) most = std::min(most, d.second);
  return most;
}

// A filter with neither default nor directives gives an empty string, which parse() does not
// accept back.
std::string Filter::to_string() const {
  std::string out;
  auto lower = [](Level l) {
    std::string s(level_name(l));
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (default_) out = lower(*default_);
  for (const auto& [target, level] : directives_) {
    if (!out.empty()) out += ',';
    out += target + "=" + lower(level);
  }
  return out;
}

}  // namespace kivo::log
