// The account actions: sign-in through a browser or with a code sent by e-mail, reading and
// deleting the account, and signing out. Each method changes a few fields at once and starts one
// task on the runtime; the task reports back only by posting an `Update`.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/text.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/lib/explain.hpp"

namespace kivo::gui {

namespace {

namespace account = transfer::account;
using account::Json;

// Why an answer other than the expected one failed: its own "error" text, else its status.
std::string refusal(const account::Answer& answer) {
  // A body that is no object, or an "error" that is missing or not a string, falls through to the
  // status text.
  if (answer.body.is_object()) {
    const auto error = answer.body.find("error");
    if (error != answer.body.end() && error->is_string()) return error->get<std::string>();
  }
  return "the server answered " + account::status_text(answer.status);
}

// Parameters are taken by value so that the coroutine owns them while it runs on the runtime;
// App's own fields are not touched from here.
asio::awaitable<void> device_sign_in(Poster post, SignInPage page) {
  asio::awaitable<Outcome<account::Login>> starting = account::start_login();
  Outcome<account::Login> login = co_await std::move(starting);
  if (!login) {
    post(update::SignedIn{std::unexpected(login.error().report())});
    co_return;
  }
  // Posted before the wait for finish_login, so the code can be shown while the sign-in is still
  // open, and read before `login` is moved away below.
  post(update::SignInCode{login->user_code, page(login->user_code)});
  asio::awaitable<Outcome<std::string>> finishing = account::finish_login(std::move(*login));
  Outcome<std::string> email = co_await std::move(finishing);
  if (email) post(update::SignedIn{std::move(*email)});
  else post(update::SignedIn{std::unexpected(email.error().report())});
}

asio::awaitable<void> request_code(Poster post, std::string email) {
  asio::awaitable<Outcome<account::Answer>> request =
      account::call("/api/login/email", std::nullopt, Json{{"email", std::move(email)}});
  Outcome<account::Answer> answer = co_await std::move(request);
  update::CodeSent sent;
  // A failed request has no status to look at, so it is tested first. A 204 leaves `result` as
  // constructed, which stands for success.
  if (!answer) sent.result = std::unexpected(answer.error().report());
  else if (answer->status != 204) sent.result = std::unexpected(refusal(*answer));
  post(std::move(sent));
}

asio::awaitable<void> code_sign_in(Poster post, std::string email, std::string code) {
  // `email` is copied into the request, not moved, because it is still needed as the fallback at
  // the end.
  asio::awaitable<Outcome<account::Answer>> request =
      account::call("/api/login/code", std::nullopt, Json{{"email", email}, {"code", std::move(code)}});
  Outcome<account::Answer> answer = co_await std::move(request);
  update::SignedIn signed_in;
  if (!answer) {
    signed_in.result = std::unexpected(answer.error().report());
  } else if (answer->status != 200) {
    signed_in.result = std::unexpected(refusal(*answer));
  } else {
    const Json& body = answer->body;
    // The key is tested before the lookup because `body` is const: a lookup there cannot insert a
    // missing key.
    const bool has_token = body.is_object() && body.contains("token") && body["token"].is_string();
    if (!has_token) {
      // Success is reported only once the token is saved; App::create later judges by the saved
      // token whether the user is signed in.
      signed_in.result = std::unexpected(std::string("the server's answer has no token"));
    } else if (Outcome<void> saved = account::save(body["token"].get<std::string>()); !saved) {
      signed_in.result = std::unexpected(saved.error().report());
    } else if (body.contains("email") && body["email"].is_string()) {
      signed_in.result = body["email"].get<std::string>();
    } else {
      // The answer named no e-mail, so the address the user signed in with is reported.
      signed_in.result = std::move(email);
    }
  }
  post(std::move(signed_in));
}

asio::awaitable<void> read_account(Poster post) {
  asio::awaitable<Outcome<std::optional<account::Account>>> reading = account::account();
  Outcome<std::optional<account::Account>> read = co_await std::move(reading);
  // A successful read may still hold no account; that empty optional is posted as it is, not as an
  // error.
  if (read) post(update::AccountLoaded{std::move(*read)});
  else post(update::AccountLoaded{std::unexpected(read.error().report())});
}

asio::awaitable<void> remove_account(Poster post) {
  asio::awaitable<Outcome<void>> removing = account::delete_account();
  Outcome<void> removed = co_await std::move(removing);
  update::Deleted deleted;
  if (!removed) deleted.result = std::unexpected(removed.error().report());
  post(std::move(deleted));
}

// Takes no Poster: nothing is reported back, whether the logout succeeds or fails.
asio::awaitable<void> leave() {
  asio::awaitable<Outcome<void>> leaving = account::logout();
  Outcome<void> left = co_await std::move(leaving);
  (void)left;  // the views show the signed-out state already
}

}  // namespace

void App::sign_in(SignInPage page) {
  // An earlier sign-in is let go, not aborted: its handle is dropped with it.
  signing_in.emplace();
  signing_in->task = runtime.spawn(device_sign_in(post, page));
  notice.reset();
}

void App::cancel_sign_in() {
  if (!signing_in) return;
  // The handle is moved out first, so that the field can be cleared and the task still aborted.
  // Clearing the field alone would only drop the handle and leave the task running.
  SigningIn running = std::move(*signing_in);
  signing_in.reset();
  running.task.abort();
}

void App::send_code() {
  // Set even when the address is refused on the next line, so the request counts as tried although
  // nothing was sent.
  code_requested = true;
  if (!transfer::is_email(sign_in_email)) return;
  // Set only past the address check: each pending mark is matched by a task that posts CodeSent,
  // whatever the outcome.
  request_pending = true;
  notice.reset();
  runtime.spawn(request_code(post, trim(sign_in_email)));
}

void App::sign_in_with_code() {
  request_pending = true;
  notice.reset();
  // The task gets trimmed copies, so later edits to the fields do not reach a request under way.
  runtime.spawn(code_sign_in(post, trim(sign_in_email), trim(sign_in_code)));
}

void App::refresh_account() { runtime.spawn(read_account(post)); }

void App::delete_account() {
  // Marks the deletion as running; remove_account posts Deleted on success and on failure alike.
  deleting = true;
  runtime.spawn(remove_account(post));
}

void App::sign_out() {
  // The local state changes at once, without waiting for the server, and stays signed out even if
  // the logout request fails.
  signed_in = false;
  account.reset();
  runtime.spawn(leave());
}

}  // namespace kivo::gui
