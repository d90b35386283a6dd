/*
 * Turns spaced hexadecimal text into bytes and bytes back into such text. The repeat form is
 * understood on input only: "FF*3" parses to three bytes, which print as "FF FF FF".
 */
#include "tests/support/byte_text.hpp"

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace kivo::test {

std::vector<uint8_t> bytes_of(std::string_view text) {
  std::vector<uint8_t> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    size_t repeat = 1;
    if (auto star = word.find('*'); star != std::string::npos) {
      repeat = std::stoul(word.substr(star + 1));
      word = word.substr(0, star);
    }
    if (word.size() != 2) throw std::invalid_argument("bad byte text: " + word);
    size_t used = 0;
    unsigned long value = std::stoul(word, &used, 16);
    // stoul stops at the first character that is not a hex digit, so "1G" yields 1 with used == 1
    // and is rejected here.
    if (used != 2) throw std::invalid_argument("bad byte text: " + word);
    out.insert(out.end(), repeat, static_cast<uint8_t>(value));
  }
  return out;
}

std::string text_of(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

}  // namespace kivo::test
