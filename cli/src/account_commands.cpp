/*
 * Runs the three account commands as coroutines over the account service: each awaits its call,
 * passes a failure up unprinted, and otherwise writes its text to the given stream. Login takes
 * two steps, and what the first returns is shown to the user and then moved into the second.
 */
#include "cli/src/account_commands.hpp"

#include "transfer/src/account/account.hpp"

#include <fmt/format.h>

namespace kivo::cli {

namespace account_api = kivo::transfer::account;

std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // Bytes from 0x80 up pass unchanged, which keeps multibyte UTF-8 characters whole. Newline and
    // tab are replaced too; an escape byte followed by "[2J" leaves U+FFFD and a plain "[2J".
    if (c < 0x20 || c == 0x7f) out += "\xef\xbf\xbd";
    else out += static_cast<char>(c);
  }
  return out;
}

asio::awaitable<Outcome<void>> login(std::ostream& out) {
  auto started = co_await account_api::start_login();
  if (!started) co_return std::unexpected(started.error());
  // Flushed before the next await, since the user needs the page and code while the login is
  // pending.
  out << fmt::format("to sign in, open this page and check it shows the code {}:\n\n  {}\n\n",
                     printable(started->user_code), printable(started->url))
      << std::flush;
  auto email = co_await account_api::finish_login(std::move(*started));
  if (!email) co_return std::unexpected(email.error());
  out << fmt::format("signed in as {}\n", printable(*email)) << std::flush;
  co_return Outcome<void>();
}

asio::awaitable<Outcome<void>> account(std::ostream& out) {
  auto current = co_await account_api::account();
  if (!current) co_return std::unexpected(current.error());
  // The result has two layers: the outer one failed above, the inner one is empty when nobody is
  // signed in, which counts as success here.
  if (!*current) {
    out << "not signed in; run `kivo login`\n" << std::flush;
    co_return Outcome<void>();
  }
  const auto& a = **current;
  out << fmt::format("{} · {}\nmanage it at {}\n", printable(a.email), a.summary(), account_api::account_url())
      << std::flush;
  co_return Outcome<void>();
}

asio::awaitable<Outcome<void>> logout(std::ostream& out) {
  if (auto done = co_await account_api::logout(); !done) co_return done;
  out << "signed out\n" << std::flush;
  co_return Outcome<void>();
}

}  // namespace kivo::cli
