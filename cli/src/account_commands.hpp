#pragma once
// `kivo login`, `kivo account` and `kivo logout`. Their texts go to `out` (standard output); a
// failure is returned for the entry to print. They run as tasks of the program's runtime.
#include "base/async/task.hpp"
#include "base/error_chain.hpp"

#include <ostream>
#include <string>
#include <string_view>

namespace kivo::cli {

asio::awaitable<Outcome<void>> login(std::ostream& out);
asio::awaitable<Outcome<void>> account(std::ostream& out);
asio::awaitable<Outcome<void>> logout(std::ostream& out);

// A text from the service made safe for the terminal: control characters (escape sequences
// included) become U+FFFD.
std::string printable(std::string_view text);

}  // namespace kivo::cli
