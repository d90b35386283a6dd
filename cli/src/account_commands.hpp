#pragma once
// `kivo login`, `kivo account` and `kivo logout`. Their texts go to standard output; a failure
// is returned for the entry to print.
#include "base/error_chain.hpp"

#include <ostream>

namespace kivo::cli {

Outcome<void> login(std::ostream& out);
Outcome<void> account(std::ostream& out);
Outcome<void> logout(std::ostream& out);

// A text from the service made safe for the terminal: control characters (escape sequences
// included) become U+FFFD.
std::string printable(std::string_view text);

}  // namespace kivo::cli
