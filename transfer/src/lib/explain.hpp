#pragma once
// Small pure helpers the front ends share: explaining an error text to users, and reading
// e-mail addresses typed by them. No I/O beyond reading the service setting; any thread.
#include "base/error_chain.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::transfer {

struct Explanation {
  std::string_view title;
  std::string_view hint;  // empty: no hint
};

// The title and hint for an error text (the whole chain, "a: b: c"): the first row of the table
// whose fragment occurs in the text, case-sensitive; "Something went wrong" when none does.
Explanation explain(std::string_view text);

// Whether the text is plausible as an e-mail address (white space around it is ignored).
bool is_email(std::string_view text);

// The addresses of a typed list (separated by "," ";" space, tab, CR or LF), lower-cased, in
// order; fails with "\"piece\" isn't an email address" on the first bad piece.
Outcome<std::vector<std::string>> emails(std::string_view text);

struct Chips {
  std::vector<std::string> addresses;  // accepted, lower-cased
  std::string remaining;               // what stays in the entry
  std::optional<std::string> message;  // about the first rejected piece
};

// Splits an address entry's text into accepted addresses and what stays typed. With `final`
// false a last piece without a separator after it is still being typed and stays as it is.
Chips chips(std::string_view text, bool final);

// The text between straight double quotes, with backslash escapes for quotes, backslashes and
// control characters: how a rejected piece is named in messages.
std::string quoted(std::string_view text);

}  // namespace kivo::transfer
