/*
 * Replays output byte by byte onto a list of lines, so that only what overwriting and erasing
 * leave visible can be compared. The cursor is a column on the last line, counted in bytes. The
 * line-end conversion is separate and keeps no cursor.
 */
#include "tests/support/terminal_screen.hpp"

namespace kivo::test {

Screen render_screen(std::string_view output) {
  Screen screen;
  screen.lines.emplace_back();
  size_t column = 0;
  auto put = [&](char c) {
    std::string& line = screen.lines.back();
    // Erasing a line leaves the column alone, so a later character may land past the end: "abc",
    // ESC[2K, "x" gives three blanks and then x.
    if (column < line.size()) line[column] = c;
    else {
      line.append(column - line.size(), ' ');
      line += c;
    }
    ++column;
  };
  for (size_t i = 0; i < output.size(); ++i) {
    const char c = output[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      screen.lines.emplace_back();
      column = 0;
    } else if (c == '\b') {
      if (column > 0) --column;
    } else if (c == '\x1b') {
      // CSI: ESC [ parameters final-byte
      if (i + 1 < output.size() && output[i + 1] == '[') {
        size_t j = i + 2;
        while (j < output.size() && ((output[j] >= '0' && output[j] <= '9') || output[j] == ';' || output[j] == '?'))
          ++j;
        // A sequence cut off by the end of the output is neither shown nor counted.
        if (j >= output.size()) break;
        const std::string_view params = output.substr(i + 2, j - i - 2);
        const char final_byte = output[j];
        std::string& line = screen.lines.back();
        if (final_byte == 'K' && params == "2") line.clear();
        else if (final_byte == 'K' && (params.empty() || params == "0")) {
          if (column < line.size()) line.resize(column);
        } else {
          ++screen.other_escapes;
        }
        i = j;
      } else {
        ++screen.other_escapes;
      }
    } else {
      put(c);
    }
  }
  // A line erased to nothing keeps no stray blanks.
  for (auto& line : screen.lines)
    while (!line.empty() && line.back() == ' ') line.pop_back();
  return screen;
}

std::string terminal_lines(std::string_view output) {
  std::string out;
  for (size_t i = 0; i < output.size(); ++i) {
    // Only a carriage return directly before a line feed is dropped: "a\r\r\n" becomes "a\r\n".
    if (output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n') continue;
    out += output[i];
  }
  return out;
}

}  // namespace kivo::test
