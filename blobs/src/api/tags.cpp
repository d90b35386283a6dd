/*
 * Renders tags as text, picks unused time-based names and defines the byte order of tags. A tag
 * holds nothing but its bytes, so whether an automatic name is unique rests wholly on the caller's
 * `exists`.
 */
#include "blobs/src/api/tags.hpp"

#include <algorithm>
#include <cstdint>

#include "base/hex.hpp"
#include "base/time_format.hpp"
#include "blobs/src/util/utf8.hpp"

namespace kivo::blobs {

std::string Tag::to_string() const {
  auto text = bytes_.as_string_view();
  // The quotes tell the text "ff00" from the two bytes ff 00, which print bare.
  if (is_valid_utf8(text)) return "\"" + std::string(text) + "\"";
  return hex_encode(bytes_.span());
}

std::string Tag::debug_string() const { return "Tag(" + to_string() + ")"; }

Tag Tag::make_auto(std::chrono::system_clock::time_point now,
                   const std::function<bool(std::span<const uint8_t>)>& exists) {
  // The time is taken once: every candidate of one call shares it.
  const std::string base = "auto-" + format_utc_millis(now);
  // Takes the lowest free suffix: with the base and "-2" taken, i = 1 yields "-1".
  for (int32_t i = 0;; ++i) {
    std::string candidate = i == 0 ? base : base + "-" + std::to_string(i);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(candidate.data()), candidate.size());
    if (!exists(bytes)) return Tag::from_text(candidate);
  }
}

std::strong_ordering operator<=>(const Tag& a, const Tag& b) {
  return std::lexicographical_compare_three_way(a.bytes_.begin(), a.bytes_.end(), b.bytes_.begin(), b.bytes_.end());
}

}  // namespace kivo::blobs
