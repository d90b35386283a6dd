#pragma once
// Account-level operations on the service: device sign-in through the browser, reading the
// signed-in account, deleting it and signing out, plus the addresses of the service's pages.
// They run as tasks on the program's runtime; requests and token-file writes go to its blocking
// pool. Aborting a task that awaits one stops it (the desktop's cancelled sign-in).
#include "transfer/src/account/client.hpp"
#include "transfer/src/account/token.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::transfer::account {

// The signed-in account as the service reports it.
struct Account {
  std::string id;
  std::string email;
  bool pro = false;
  uint64_t used = 0;      // bytes sent this month
  uint64_t received = 0;  // bytes received this month
  std::optional<uint64_t> limit;  // the monthly allowance each way; none = unlimited
  std::optional<std::string> billing;

  // Reads an "/api/account" answer; members that are missing or of another type are empty/0/none.
  static Account from_json(const Json& answer);
  // "1.00 GiB sent, 0 B received, of 50.00 GiB each this month", or
  // "Unlimited sending and receiving". Follows `limit`, not `pro`.
  std::string usage() const;
  // "Free · <usage>", or "Pro · unlimited sending and receiving".
  std::string summary() const;
};

// A started device sign-in.
struct Login {
  std::string user_code;    // what the user compares on the web page
  std::string url;          // the page the service names for confirming the code
  std::string device_code;  // sent back while polling; a secret
  std::chrono::seconds interval{3};
  std::chrono::steady_clock::time_point expires;
};

// Asks the service for a device sign-in.
asio::awaitable<Outcome<Login>> start_login();

// Polls every interval until the user has confirmed the code, saves the token and returns the
// account's e-mail ("" when the answer has none). Fails with "the sign-in code expired; sign in
// again", "signing in failed: the server answered ...", "the server's answer has no token" or
// the failure of `save`. An unreachable service is polled again, not a failure.
asio::awaitable<Outcome<std::string>> finish_login(Login login);

// The signed-in account; none when not signed in, or when the service no longer accepts the
// token (the token file is then removed).
asio::awaitable<Outcome<std::optional<Account>>> account();

// Deletes the signed-in account on the service and removes the token file.
asio::awaitable<Outcome<void>> delete_account();

// Tells the service (its answer and failures are ignored) and removes the token file. Fails
// only as `save` does.
asio::awaitable<Outcome<void>> logout();

// site + "/account"
std::string account_url();
// The identity providers' sign-in pages, which then confirm the device code.
std::string google_url(std::string_view user_code);
std::string apple_url(std::string_view user_code);

}  // namespace kivo::transfer::account
