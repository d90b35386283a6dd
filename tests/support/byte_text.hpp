#pragma once
// Byte strings written the way tables of wire forms read: "80 01", "02 00 01", "FF*9 01".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test {

// Hexadecimal byte pairs separated by spaces; "XX*n" repeats a byte n times. Throws on a typo.
std::vector<uint8_t> bytes_of(std::string_view text);
// Uppercase byte pairs separated by single spaces, for failure messages.
std::string text_of(const std::vector<uint8_t>& bytes);

}  // namespace kivo::test
