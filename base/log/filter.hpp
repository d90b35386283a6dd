#pragma once
// The target and level filter: which log records get through.
//
// Text form: comma-separated directives, each `target=level` or a bare `level` (the default for
// targets no directive names), e.g. "info,oruk_blobs=debug,kivo::net=trace". A directive applies to
// every target whose name begins with its target text; the longest such directive wins. Without a
// bare level, targets that no directive names are off. Levels: trace, debug, info, warn, error,
// off (any letter case). Spaces around directives, targets and levels are ignored, and so are
// empty directives; anything else that does not fit makes the whole text invalid.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/level.hpp"

namespace kivo::log {

class Filter {
public:
  // Everything off.
  Filter() = default;

  // nullopt when `text` is not a valid filter (see above); the text itself is never logged.
  static std::optional<Filter> parse(std::string_view text);

  // Info for every target, debug for the blob store, the blob protocol and the networking layer:
  // every target beginning with "oruk" or "kivo::net".
  static Filter default_filter();

  // The filter of the KIVO_LOG environment variable when it is set, non-empty and valid;
  // otherwise, silently, the default filter.
  static Filter from_env();

  Level level_for(std::string_view target) const noexcept;
  // The most verbose level any target gets.
  Level most_verbose() const noexcept;

  // Canonical text form, e.g. "info,oruk=debug".
  std::string to_string() const;

  friend bool operator==(const Filter&, const Filter&) = default;

private:
  std::optional<Level> default_;
  // Sorted by target, one directive per target (the last one given wins).
  std::vector<std::pair<std::string, Level>> directives_;
};

}  // namespace kivo::log
