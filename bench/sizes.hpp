#pragma once
// Byte counts on the benchmarks' command lines: a number with an optional binary suffix
// (K/KiB, M/MiB, G/GiB).
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::bench {

inline std::optional<uint64_t> parse_size(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t pos = 0;
  uint64_t v = 0;
  try {
    v = std::stoull(text, &pos);
  } catch (...) {
    return std::nullopt;
  }
  std::string suffix = text.substr(pos);
  if (suffix.empty()) return v;
  if (suffix == "K" || suffix == "KiB") return v << 10;
  if (suffix == "M" || suffix == "MiB") return v << 20;
  if (suffix == "G" || suffix == "GiB") return v << 30;
  return std::nullopt;
}

}  // namespace kivo::bench
