#pragma once
// Log levels, most verbose first. A filter level L for a target lets through records of level L
// and every less verbose level; `Off` lets nothing through.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kivo::log {

enum class Level : uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "OFF".
std::string_view level_name(Level level) noexcept;

// "trace", "debug", "info", "warn", "error", "off" in any letter case; nullopt for anything else.
std::optional<Level> parse_level(std::string_view text) noexcept;

}  // namespace kivo::log
