#pragma once
// Lowercase hexadecimal text of bytes: hash names, file names, tag display, service fields.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

// Two lowercase digits per byte, most significant nibble first, bytes in order.
std::string hex_encode(std::span<const uint8_t> bytes);

// The bytes of a hexadecimal text with digits in either case. Empty when the text has an odd
// length or any character that is not a hexadecimal digit (signs, spaces and "0x" included).
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace kivo
