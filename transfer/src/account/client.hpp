#pragma once
// The client of the account service's HTTP API: one request function that every service
// request of the system is built on, and the texts of its answers.
//
// A request blocks its thread for up to 20 seconds, so `call` hands it to the runtime's blocking
// pool; `call_blocking` is the same request for code that already runs where it may block.
#include "base/async/task.hpp"
#include "base/error_chain.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::transfer::account {

using Json = nlohmann::json;

// The service answered 404 to the share-count query or to a receiver registration.
class NotCounted final : public ErrorValue {
public:
  std::string message() const override { return "the sender's account didn't count this share"; }
};

// The base URL of the service, without a final "/": KIVO_SERVICE when set, else the product's.
std::string site();
// The host name of `site` ("kivo.example", "127.0.0.1", "::1").
std::string host();

struct Answer {
  uint16_t status = 0;
  // The body as JSON; null when it is empty, unreadable or not JSON.
  Json body;
};

// One request to `site` + path: a POST of the body when there is one, else a GET; with the
// token as bearer authorization when given. Fails only when the request cannot be made or no
// answer head arrives in time ("can't reach <host>; check the internet connection", with the
// HTTP client's error as its cause), or when KIVO_SERVICE is not an address we may use. Every
// answer with a status is returned, whatever the status. The token is never logged.
// Runs on the blocking pool; aborting the awaiting task stops waiting at once.
asio::awaitable<Outcome<Answer>> call(std::string path, std::optional<std::string> token, std::optional<Json> body);

// The same request on the calling thread, which it blocks.
Outcome<Answer> call_blocking(std::string_view path, const std::optional<std::string>& token,
                              const std::optional<Json>& body);

// ": " and the answer's "error" text when it has one, else "".
std::string detail(const Json& answer);
// "500 Internal Server Error"; "<unknown status code>" for a code without a reason phrase.
std::string status_text(uint16_t status);
// "the server answered 500 Internal Server Error: <error>"
std::string server_answered(const Answer& answer);

// The user agent of every request: "KivoTransfer/1.0.1 (linux)".
std::string user_agent();

}  // namespace kivo::transfer::account
