#pragma once
// Environment settings, the connection log switch and the one rule for byte amounts in texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::transfer {

// The named environment variable's value when it is set and valid UTF-8, else `fallback`;
// none when the value so taken is empty. So a variable set to "" gives none even when a
// default exists. Never fails. Safe from any thread that does not change the environment.
std::optional<std::string> setting(std::string_view name, std::optional<std::string_view> fallback = std::nullopt);

// Switches on the connection log on standard error, filtered by KIVO_LOG when that is a valid
// filter, else info everywhere and debug for the networking and blob-store targets. Colours
// unless NO_COLOR is set and not empty. Call once, at start-up: a second call throws
// std::logic_error("failed to set global default subscriber").
void verbose();

// A byte amount as users read it: "512 B", "1.50 KiB", "1024.00 KiB", "1.00 MiB".
std::string byte_amount(uint64_t bytes);

// True when the text is valid UTF-8.
bool is_utf8(std::string_view text);

}  // namespace kivo::transfer
