#pragma once
// Texts that another computer chose (entry names of a collection, the reason a peer gave for
// closing a connection) made safe to show on a terminal or in the log: characters that would
// move the cursor, change colours, reorder the line or hide text are written as escapes. Pure;
// any thread.
#include <string>
#include <string_view>

namespace kivo {

// The text as a quoted literal: between double quotes, a backslash before each double quote and
// backslash, \t \r \n \0 for tab, carriage return, line feed and NUL, \u{1b} (lowercase hex) for
// the other characters that cannot be printed (control characters, C1 controls, bidirectional
// and zero-width formatting marks), and \x{ff} for a byte that is not part of valid UTF-8.
std::string quote_name(std::string_view text);

// The same escapes for the characters that cannot be printed, but no quotes and no escaping of
// quotes and backslashes: for a path or a reason inside a message, where only what could take
// over the terminal matters.
std::string printable(std::string_view text);

}  // namespace kivo
