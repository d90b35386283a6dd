/*
 * Runs device sign-in and the later account requests as coroutines over `call`, with the saved
 * token as the state they share on disk. `start_login` produces a `Login` that `finish_login` must
 * be given next: it polls with the device code until a token arrives, then saves it. `account`,
 * `delete_account` and `logout` each read that token first and send it along; an answer of 401 to
 * the first two removes the file. JSON members are read through helpers that yield none for a
 * wrong type instead of throwing.
 */
#include "transfer/src/account/account.hpp"

#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>

#include "base/async/sleep.hpp"

namespace kivo::transfer::account {

namespace {

// Used when the answer has no unsigned "interval" or "expires_in"; a figure that is present is
// capped instead.
constexpr std::chrono::seconds default_interval{3};
constexpr std::chrono::seconds default_lifetime{600};
// A service that asks for no pause between polls would have us spin; one second is the least.
constexpr std::chrono::seconds least_interval{1};

// The parser stores a non-negative integer as unsigned, so 5 is read as 5, while -5, 5.0 and "5"
// all give none. The null body that `call` leaves for an unreadable answer gives none as well.
std::optional<uint64_t> unsigned_member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// An empty string is a value here, not none; the caller's fallback applies just to a missing
// member or another type.
std::optional<std::string> text_member(const Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Unreserved characters stay; everything else is %XX, so a code can sit inside a query.
std::string percent_encode(std::string_view text) {
  std::string out;
  // The bytes must be taken as unsigned: a plain char above 0x7F may be negative and would not
  // format as two hex digits. A space becomes %20, and a two-byte UTF-8 character becomes two
  // escapes, such as %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

Account Account::from_json(const Json& answer) {
  Account a;
  a.id = text_member(answer, "id").value_or("");
  a.email = text_member(answer, "email").value_or("");
  if (answer.is_object()) {
    auto pro = answer.find("pro");
    // The type is tested before `get<bool>`, which throws on anything but a boolean; "pro": 1
    // therefore reads as false.
    a.pro = pro != answer.end() && pro->is_boolean() && pro->get<bool>();
  }
  a.used = unsigned_member(answer, "used").value_or(0);
  a.received = unsigned_member(answer, "received").value_or(0);
  // Kept optional, unlike the two counters, because absence has a meaning of its own: none is
  // shown as unlimited, while 0 is an allowance of nothing.
  a.limit = unsigned_member(answer, "limit");
  a.billing = text_member(answer, "billing");
  return a;
}

std::string Account::usage() const {
  if (!limit) return "Unlimited sending and receiving";
  return fmt::format("{} sent, {} received, of {} each this month", byte_amount(used), byte_amount(received),
                     byte_amount(*limit));
}

// `usage` is reached just when there is a limit, so its "Unlimited" text never follows "Free".
std::string Account::summary() const {
  if (!limit) return "Pro · unlimited sending and receiving";
  return "Free · " + usage();
}

namespace {

// Token-file work touches the disk (a write ends with fsync): it goes to the blocking pool too.
asio::awaitable<std::optional<std::string>> saved_token() {
  co_return co_await spawn_blocking([] { return token(); });
}

// None removes the token file, a value replaces it, as in `save`. The job owns the string, so the
// pool thread does not depend on the caller's copy.
asio::awaitable<Outcome<void>> save_async(std::optional<std::string> new_token) {
  auto job = [new_token = std::move(new_token)] { return save(new_token); };
  co_return co_await spawn_blocking(std::move(job));
}

}  // namespace

asio::awaitable<Outcome<Login>> start_login() {
  auto answer = co_await call("/api/device", std::nullopt, Json::object());
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != 200) co_return fail("signing in failed: " + server_answered(*answer));
  const Json& j = answer->body;
  Login login;
  // Each key is paired with the field it fills; all three are required, and the first one missing
  // ends the sign-in with its name in the message.
  for (auto [key, field] : {std::pair{"user_code", &login.user_code}, std::pair{"url", &login.url},
                            std::pair{"device_code", &login.device_code}}) {
    auto value = text_member(j, key);
    if (!value) co_return fail(fmt::format("the server's answer has no {}", key));
    *field = std::move(*value);
  }
  // Read after the answer has arrived, so the lifetime does not include the time the request took.
  // The steady clock keeps the deadline unmoved when the wall clock is set.
  const auto now = std::chrono::steady_clock::now();
  // Both figures are capped so that a wild answer cannot overflow the clock's arithmetic.
  auto interval = unsigned_member(j, "interval");
  // The cap is applied while the figure is still a uint64_t, before it becomes seconds: 7200 gives
  // 3600, a missing figure gives 3, and 0 is raised to 1 by the next step.
  login.interval = interval ? std::chrono::seconds(std::min<uint64_t>(*interval, 3600)) : default_interval;
  login.interval = std::max(login.interval, least_interval);
  auto lifetime = unsigned_member(j, "expires_in");
  login.expires = now + (lifetime ? std::chrono::seconds(std::min<uint64_t>(*lifetime, 86400)) : default_lifetime);
  co_return login;
}

asio::awaitable<Outcome<std::string>> finish_login(Login login) {
  const Json request = {{"device_code", login.device_code}};
  for (;;) {
    // Sleeping comes first, so every `continue` below also waits a full interval. With an interval
    // of 3 and a lifetime of 600 seconds there are at most 199 polls, since the 200th wake-up
    // finds the code expired.
    co_await kivo::sleep(login.interval);
    if (std::chrono::steady_clock::now() >= login.expires) co_return fail("the sign-in code expired; sign in again");
    auto answer = co_await call("/api/device/token", std::nullopt, request);
    if (!answer) continue;  // the service is unreachable for now: poll again
    // The one status that keeps the loop going; it stands for a code the user has not confirmed
    // yet.
    if (answer->status == 428) continue;
    if (answer->status == 200) {
      auto new_token = text_member(answer->body, "token");
      if (!new_token) co_return fail("the server's answer has no token");
      // Success is returned only once the token is on disk. `new_token` is a copy taken from the
      // body, so moving it leaves the body intact for the e-mail below.
      if (auto saved = co_await save_async(std::move(new_token)); !saved) co_return std::unexpected(saved.error());
      co_return text_member(answer->body, "email").value_or("");
    }
    if (answer->status == 410) co_return fail("the sign-in code expired; sign in again");
    co_return fail("signing in failed: " + server_answered(*answer));
  }
}

asio::awaitable<Outcome<std::optional<Account>>> account() {
  auto saved = co_await saved_token();
  if (!saved) co_return std::optional<Account>();
  auto answer = co_await call("/api/account", std::move(saved), std::nullopt);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == 200) co_return std::optional(Account::from_json(answer->body));
  if (answer->status == 401) {
    // If the file cannot be removed, that error is returned rather than "not signed in", because
    // the refused token would still be found next time.
    if (auto removed = co_await save_async(std::nullopt); !removed) co_return std::unexpected(removed.error());
    co_return std::optional<Account>();
  }
  co_return fail(server_answered(*answer));
}

asio::awaitable<Outcome<void>> delete_account() {
  auto saved = co_await saved_token();
  if (!saved) co_return fail("not signed in");
  auto answer = co_await call("/api/account/delete", std::move(saved), Json::object());
  if (!answer) co_return std::unexpected(answer.error());
  // A 401 takes the same path as 204, and the result is then that of removing the file. Any other
  // status leaves the token in place, so the user stays signed in.
  if (answer->status == 204 || answer->status == 401) co_return co_await save_async(std::nullopt);
  co_return fail("deleting the account failed: " + server_answered(*answer));
}

asio::awaitable<Outcome<void>> logout() {
  // The token has to be read and sent before the file goes, as the request is authorized with it.
  // Without a token no request is made, and the removal below still succeeds because `save`
  // accepts a file that isn't there.
  if (auto saved = co_await saved_token())
    (void)co_await call("/api/logout", std::move(saved), Json::object());  // answer and failure ignored
  co_return co_await save_async(std::nullopt);
}

std::string account_url() { return site() + "/account"; }

std::string google_url(std::string_view user_code) {
  // The inner "?" and "=" are written as %3F and %3D so that they belong to the value of "next":
  // for the code AB-12 it decodes to /device?code=AB-12. Encoding the code keeps a character such
  // as "&" from ending that value early.
  return site() + "/auth/google?next=/device%3Fcode%3D" + percent_encode(user_code);
}

std::string apple_url(std::string_view user_code) {
  return site() + "/auth/apple?next=/device%3Fcode%3D" + percent_encode(user_code);
}

}  // namespace kivo::transfer::account
