#pragma once
// What a terminal shows after some output: enough of a terminal to check progress bars and the
// lines printed above them. It knows carriage return, line feed (which also returns to the
// first column, as a terminal's output processing does), backspace and the two line-erasing
// sequences; any other escape sequence is counted, not shown.
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test {

struct Screen {
  std::vector<std::string> lines;  // every line written, the cursor's line last
  int other_escapes = 0;           // escape sequences beyond the line-erasing ones
};

Screen render_screen(std::string_view output);

// A terminal's output with its line ends ("\r\n") as plain "\n", for comparing with what a
// program writes to a pipe.
std::string terminal_lines(std::string_view output);

}  // namespace kivo::test
