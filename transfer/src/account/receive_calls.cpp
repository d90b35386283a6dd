/*
 * Makes the two requests a receive needs and turns each status into a result or an error the user
 * can read. `counted_size` asks about a share without a token, while `receive_as` needs the saved
 * one and removes it when the service answers 401. Both report 404 as `NotCounted`, and both read
 * numbers through `count_member`, for which a missing figure is 0.
 */
#include "transfer/src/account/receive_calls.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/async/task.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/account/token.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::transfer::account {

namespace {

namespace asio = boost::asio;

// Zero stands for every unusable case: a null body, a missing key, a negative or fractional
// number, or text. Callers cannot tell it from a real 0.
uint64_t count_member(const Json& answer, const char* key) {
  if (!answer.is_object()) return 0;
  auto it = answer.find(key);
  if (it == answer.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

}  // namespace

asio::awaitable<Outcome<uint64_t>> counted_size(std::string hash) {
  // The hash goes into the path without percent-encoding, which holds because it consists of hex
  // characters only.
  auto asking = call("/api/shares/" + hash, std::nullopt, std::nullopt);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status == 200) co_return count_member(answer->body, "size");
  // Carries the `NotCounted` value instead of plain text, so it stays distinct from the general
  // failure below.
  if (answer->status == 404) co_return std::unexpected(Error(NotCounted()));
  co_return fail(server_answered(*answer));
}

asio::awaitable<Outcome<void>> receive_as(std::string endpoint, std::string hash) {
  // Reading the token touches the disk, so it runs on the blocking pool rather than on the
  // runtime's own thread.
  auto reading = spawn_blocking([] { return token(); });
  std::optional<std::string> saved = co_await std::move(reading);
  if (!saved) co_return fail("sign in to receive");

  // The JSON object keeps its keys sorted, which puts "endpoint" before "hash".
  Json body = Json::object();
  body["endpoint"] = std::move(endpoint);
  body["hash"] = std::move(hash);
  auto asking = call("/api/receivers", std::move(saved), std::move(body));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  switch (answer->status) {
    case 204: co_return Outcome<void>();
    case 401: {
      // The message below says the user was signed out, so the file has to be gone first; if
      // removing it fails, that error is returned instead.
      auto removing = spawn_blocking([] { return save(std::nullopt); });
      Outcome<void> removed = co_await std::move(removing);
      if (!removed) co_return std::unexpected(std::move(removed.error()));
      co_return fail("sign in to receive; you were signed out");
    }
    case 402:
      // The figures come from the body of the 402 answer itself; one that is missing is shown as
      // an amount of 0 and does not hide the message.
      co_return fail(fmt::format("monthly limit reached: this is {}, and {} of your {} for receiving is used",
                                 byte_amount(count_member(answer->body, "size")),
                                 byte_amount(count_member(answer->body, "used")),
                                 byte_amount(count_member(answer->body, "limit"))));
    case 404: co_return std::unexpected(Error(NotCounted()));
    default: co_return fail(server_answered(*answer));
  }
}

}  // namespace kivo::transfer::account
