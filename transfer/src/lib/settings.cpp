#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>
#include "base/log/setup.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kivo::transfer {

bool is_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > text.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not Unicode.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::optional<std::string> setting(std::string_view name, std::optional<std::string_view> fallback) {
  std::optional<std::string> value;
  if (const char* raw = std::getenv(std::string(name).c_str()); raw && is_utf8(raw))
    value = raw;
  else if (fallback)
    value = std::string(*fallback);
  if (value && value->empty()) return std::nullopt;
  return value;
}

void verbose() {
  // KIVO_LOG when it is a valid filter, else info everywhere and debug for the networking and
  // blob-store targets; colours unless NO_COLOR is set. A second call is a bug of the program.
  if (auto installed = log::install_from_env(); !installed) throw std::logic_error(installed.error().message());
}

std::string byte_amount(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* prefixes[] = {"Ki", "Mi", "Gi", "Ti", "Pi", "Ei", "Zi", "Yi"};
  double value = static_cast<double>(bytes);
  size_t index = 0;
  value /= 1024;
  while (value >= 1024 && index + 1 < std::size(prefixes)) {
    value /= 1024;
    ++index;
  }
  return fmt::format("{:.2f} {}B", value, prefixes[index]);
}

}  // namespace kivo::transfer
