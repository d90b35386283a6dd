// The account actions against a real kivo-service: the e-mail code and browser sign-ins, the
// account read, deletion and sign-out, each applied through the messages its task posts.
#include "tests/desktop/app_fixture.hpp"
#include "tests/support/local_service.hpp"
#include "transfer/src/account/client.hpp"

#include <thread>

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;
namespace account = transfer::account;
using account::Json;

// Runs the application's account actions against a local service and checks both the state and the
// token file. An action sets its pending flags at once and leaves the slow work to a task;
// `expect` then takes the task's next message and passes it to App::handle, which applies the
// outcome. Tests therefore look at the state before and after that call, and must take messages in
// the order they come. `admin` plays the outside world: it creates accounts, reads the codes sent
// by e-mail and approves browser sign-ins.
class AccountTasks : public test::AppFixture {
protected:
  // The service is a member, so it is constructed before this body runs and its address is known
  // before a test starts an application.
  AccountTasks() { env_.set("KIVO_SERVICE", service_.url()); }

  std::filesystem::path token_file() const { return dir_.path() / "config" / "KivoTransfer" / "token"; }

  Json admin(const std::string& path, const std::optional<Json>& body = std::nullopt) {
    // A failed call is recorded and gives null. An answer with a status other than 200 is recorded
    // too, but its body is still returned.
    auto answer = account::call_blocking(path, std::string(test::LocalService::admin_token), body);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().report());
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200) << path << " " << answer->body.dump();
    return answer->body;
  }

  // The next message, which must be of kind T; applied to the application unless `apply` is off.
  template <class T> T expect(App& app, bool apply = true) {
    std::optional<Update> message = next_message(app);
    EXPECT_TRUE(message) << "no message came";
    if (!message) return T{};
    // A message of another kind has already left the queue and is not applied; the caller gets an
    // empty T and the test goes on.
    const T* got = std::get_if<T>(&*message);
    EXPECT_NE(got, nullptr) << "a message of another kind, index " << message->index();
    if (!got) return T{};
    // Copied before the message is moved into the application, since `got` points into that
    // message.
    T copy = *got;
    if (apply) app.handle(std::move(*message), std::chrono::steady_clock::now());
    return copy;
  }

  // An application signed in as `email`, with the account read applied.
  std::unique_ptr<App> signed_in_as(const std::string& email) {
    auto app = start(false);
    // Skips the sign-in exchange: the token comes straight from the service, goes into the file,
    // and the flag is set by hand. The file is written before the refresh, whose request needs the
    // token.
    const std::string token = admin("/admin/accounts", Json{{"email", email}}).value("token", "");
    std::filesystem::create_directories(token_file().parent_path());
    std::ofstream(token_file()) << token << "\n";
    app->signed_in = true;
    app->refresh_account();
    expect<update::AccountLoaded>(*app);
    return app;
  }

  // Waits until the token file is gone; false after a minute.
  bool token_removed() {
    // 1200 rounds of 50 ms make the minute. The file is looked at once more after the loop, so a
    // removal during the last pause still counts.
    for (int i = 0; i < 1200 && std::filesystem::exists(token_file()); ++i) std::this_thread::sleep_for(50ms);
    return !std::filesystem::exists(token_file());
  }

  test::LocalService service_;
};

TEST_F(AccountTasks, TheEmailCodeSignInReachesTheSignedInStateWithTheAccount) {
  auto app = start(false);
  app->sign_in_email = "  Ann@Example.com ";
  app->send_code();
  // Both flags are set by the call itself, while code_sent waits for the message.
  EXPECT_TRUE(app->request_pending);
  EXPECT_TRUE(app->code_requested);
  const auto sent = expect<update::CodeSent>(*app);
  EXPECT_TRUE(sent.result) << sent.result.error();
  EXPECT_TRUE(app->code_sent);
  EXPECT_FALSE(app->request_pending);

  const std::string code = admin("/admin/codes?email=ann%40example.com").value("code", "");
  ASSERT_EQ(code.size(), 6u);
  // The spaces stand for a careless paste, which must not make the code wrong.
  app->sign_in_code = " " + code + " ";
  app->sign_in_with_code();
  EXPECT_TRUE(app->request_pending);
  const auto signed_in = expect<update::SignedIn>(*app);
  ASSERT_TRUE(signed_in.result) << signed_in.result.error();
  EXPECT_EQ(*signed_in.result, "ann@example.com");
  EXPECT_TRUE(app->signed_in);
  EXPECT_FALSE(app->code_sent);
  EXPECT_TRUE(app->sign_in_code.empty());
  EXPECT_TRUE(std::filesystem::exists(token_file()));

  // Signing in reads the account.
  expect<update::AccountLoaded>(*app);
  ASSERT_TRUE(app->account);
  EXPECT_EQ(app->account->email, "ann@example.com");
  EXPECT_FALSE(app->account->pro);
  // An account without Pro has a limit to show.
  ASSERT_TRUE(app->account->limit);
}

TEST_F(AccountTasks, RefusalsAndUnreachableServicesBecomeNotices) {
  auto app = start(false);
  // Not an address: nothing is sent, but the view now marks the address as wrong.
  app->sign_in_email = "bo";
  app->send_code();
  EXPECT_TRUE(app->code_requested);
  EXPECT_FALSE(app->request_pending);
  EXPECT_FALSE(app->rx.try_recv());

  // A wrong code: the service's own reason.
  app->sign_in_email = "cat@example.com";
  app->send_code();
  expect<update::CodeSent>(*app);
  app->sign_in_code = "000000";
  // The real code could happen to be 000000; then 111111 is certain to be wrong.
  if (admin("/admin/codes?email=cat%40example.com").value("code", "") == "000000") app->sign_in_code = "111111";
  app->sign_in_with_code();
  const auto refused = expect<update::SignedIn>(*app);
  ASSERT_FALSE(refused.result);
  EXPECT_FALSE(refused.result.error().empty());
  // The reason has to come from the service's answer, not from the general text about a status.
  EXPECT_EQ(refused.result.error().find("the server answered"), std::string::npos) << refused.result.error();
  EXPECT_EQ(app->notice, "Couldn't sign in: " + refused.result.error());
  EXPECT_FALSE(app->signed_in);
  EXPECT_FALSE(app->request_pending);

  // No service: the request's own failure, unchanged.
  service_.stop();
  // The address is still the valid one from above, so a request is really tried and fails on the
  // connection.
  app->send_code();
  const auto unreachable = expect<update::CodeSent>(*app);
  ASSERT_FALSE(unreachable.result);
  EXPECT_TRUE(unreachable.result.error().starts_with("can't reach 127.0.0.1")) << unreachable.result.error();
  // Unlike a refused sign-in, this failure is shown with no words put before it.
  EXPECT_EQ(app->notice, unreachable.result.error());
}

TEST_F(AccountTasks, TheBrowserSignInShowsItsCodeAndACancelStopsIt) {
  auto app = start(false);
  app->notice = "an old notice";
  // The argument is the function that turns a code into a page, so the expected page can be built
  // below from the code received.
  app->sign_in(account::google_url);
  ASSERT_TRUE(app->signing_in);
  EXPECT_FALSE(app->notice);
  const auto first = expect<update::SignInCode>(*app);
  EXPECT_EQ(first.page, account::google_url(first.code));
  ASSERT_TRUE(app->signing_in->code_and_page);
  EXPECT_EQ(app->signing_in->code_and_page->first, first.code);
  EXPECT_EQ(opened, std::vector<std::string>{first.page});

  // Cancelled, then approved on the service: the polling has stopped, so nothing follows.
  app->cancel_sign_in();
  EXPECT_FALSE(app->signing_in);
  // The approval gives the silence its meaning: a poll still running would find it and sign in,
  // whereas without it nothing would come in either case.
  admin("/admin/device/confirm", Json{{"user_code", first.code}, {"email", "dan@example.com"}});
  std::this_thread::sleep_for(3s);  // three polling intervals of the test service
  EXPECT_FALSE(app->rx.try_recv());
  // Also catches a task that stored a token without posting a message.
  EXPECT_FALSE(std::filesystem::exists(token_file()));

  // A new sign-in, approved, signs in.
  app->sign_in(account::apple_url);
  const auto second = expect<update::SignInCode>(*app);
  EXPECT_EQ(second.page, account::apple_url(second.code));
  admin("/admin/device/confirm", Json{{"user_code", second.code}, {"email", "dan@example.com"}});
  const auto signed_in = expect<update::SignedIn>(*app);
  ASSERT_TRUE(signed_in.result) << signed_in.result.error();
  EXPECT_EQ(*signed_in.result, "dan@example.com");
  EXPECT_TRUE(app->signed_in);
  EXPECT_FALSE(app->signing_in);
  EXPECT_TRUE(std::filesystem::exists(token_file()));
}

TEST_F(AccountTasks, DeletingTheAccountEndsItsTokenAndSignsOut) {
  auto app = signed_in_as("eve@example.com");
  ASSERT_TRUE(app->account);
  // Read before the deletion removes the file, because the last check needs it.
  const std::string token = *account::token();
  app->delete_account();
  EXPECT_TRUE(app->deleting);
  const auto deleted = expect<update::Deleted>(*app);
  EXPECT_TRUE(deleted.result) << deleted.result.error();
  EXPECT_FALSE(app->deleting);
  EXPECT_FALSE(app->signed_in);
  EXPECT_FALSE(app->account);
  EXPECT_EQ(app->notice, "Your account is deleted.");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
  // The old token is passed explicitly. A refusal is still an answer, so the call succeeds and its
  // 401 shows that the service itself no longer accepts the token.
  auto answer = account::call_blocking("/api/account", token, std::nullopt);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401);
}

TEST_F(AccountTasks, SigningOutShowsAtOnceAndRemovesTheTokenEvenWithoutTheService) {
  for (const bool reachable : {true, false}) {
    auto app = signed_in_as(reachable ? "fay@example.com" : "gus@example.com");
    ASSERT_TRUE(app->account);
    // Changed only after signing in, which needs the real service to create the account.
    if (!reachable) env_.set("KIVO_SERVICE", "http://127.0.0.1:9");
    app->sign_out();
    // Checked without taking a message: the view must not wait for the service. The file may go
    // later, so that is waited for.
    EXPECT_FALSE(app->signed_in);
    EXPECT_FALSE(app->account);
    EXPECT_TRUE(token_removed()) << (reachable ? "reachable" : "unreachable");
    // Put back only after the wait, so the sign-out can't reach the service after all, and in time
    // for another round to sign in.
    env_.set("KIVO_SERVICE", service_.url());
  }
}

}  // namespace
}  // namespace kivo::gui
