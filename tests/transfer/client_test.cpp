// The account client against a real kivo-service on loopback.
#include "transfer/src/account/account.hpp"

#include "base/async/runtime.hpp"
#include "base/async/sleep.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/service_test.hpp"

#include <gtest/gtest.h>

namespace kivo::transfer::account {
namespace {

using test::ServiceTest;

// The fixture's call fails the test only when no answer arrives, so error statuses such as 401
// come back as ordinary answers to be checked here.
TEST_F(ServiceTest, CallReturnsEveryStatusWithItsBody) {
  auto no_content = call("/api/login/email", std::nullopt, Json{{"email", "ann@example.com"}});
  EXPECT_EQ(no_content.status, 204);
  EXPECT_TRUE(no_content.body.is_null());  // an empty body is null
  EXPECT_EQ(detail(no_content.body), "");

  auto unauthorized = call("/api/account", std::string("not-a-token"), std::nullopt);
  EXPECT_EQ(unauthorized.status, 401);
  EXPECT_EQ(server_answered(unauthorized), "the server answered 401 Unauthorized: not signed in");

  auto page = call("/account", std::nullopt, std::nullopt);  // an HTML page is no JSON: null
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(page.body.is_null());
}

// KIVO_SERVICE still holds the address of the stopped service, so the connection itself fails. The
// chain has two entries: the message for the user and the cause beneath it.
TEST_F(ServiceTest, UnreachableServiceIsOneErrorWithItsCause) {
  service_.stop();
  // The qualified name is needed: inside the fixture a plain call would find its member, which
  // fails the test when there is no answer.
  auto answer = block_on(account::call("/api/account", std::nullopt, std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "can't reach 127.0.0.1; check the internet connection");
  EXPECT_EQ(answer.error().chain().size(), 2u);
}

TEST(ServiceAddress, PlainHttpOnlyForThisComputer) {
  test::ScopedEnv env;
  env.set("KIVO_SERVICE", std::nullopt);
  EXPECT_EQ(site(), "https://kivo.example");
  EXPECT_EQ(account_url(), "https://kivo.example/account");
  // An empty variable counts as unset.
  env.set("KIVO_SERVICE", "");
  EXPECT_EQ(site(), "https://kivo.example");
  // The trailing slash is dropped from the site, and the brackets of an IPv6 address are dropped
  // from the host.
  env.set("KIVO_SERVICE", "http://[::1]:9/");
  EXPECT_EQ(site(), "http://[::1]:9");
  EXPECT_EQ(host(), "::1");

  // In turn: plain HTTP to another computer, a name that merely begins with the loopback address,
  // another scheme, no scheme, a user part and a blank. The message must name the variable, which
  // tells a refused setting from a failed connection.
  for (const char* refused : {"http://example.org", "http://127.0.0.1.example.org", "ftp://127.0.0.1",
                              "kivo.example", "https://user@kivo.example", "https://kivo example"}) {
    env.set("KIVO_SERVICE", refused);
    auto answer = call_blocking("/api/account", std::nullopt, std::nullopt);
    ASSERT_FALSE(answer) << refused;
    EXPECT_TRUE(answer.error().message().starts_with("KIVO_SERVICE ")) << answer.error().message();
  }
}

TEST(PageAddresses, EncodeTheCode) {
  test::ScopedEnv env("KIVO_SERVICE", "https://kivo.example");
  // The ? and = of the inner address are encoded so that they stay within the value of next. In
  // the second code a bare & would end that value early.
  EXPECT_EQ(google_url("BDFK-MRTW"), "https://kivo.example/auth/google?next=/device%3Fcode%3DBDFK-MRTW");
  EXPECT_EQ(apple_url("A&B C"), "https://kivo.example/auth/apple?next=/device%3Fcode%3DA%26B%20C");
}

TEST_F(ServiceTest, DeviceSignInSavesTheToken) {
  auto login = block_on(start_login());
  ASSERT_TRUE(login) << login.error().report();
  EXPECT_EQ(login->url, service_.url() + "/device?code=" + login->user_code);
  EXPECT_EQ(login->interval, std::chrono::seconds(1));

  // Polls find the code unconfirmed (428) until it is confirmed from another task.
  auto confirm = [&]() -> asio::awaitable<void> {
    // With an interval of one second, the poll at about 1 s comes before this confirmation and a
    // later one, at about 2 s, finds it.
    co_await kivo::sleep(std::chrono::milliseconds(1500));
    admin("/admin/device/confirm", Json{{"user_code", login->user_code}, {"email", "Dev@Example.com"}});
  };
  // Both lambdas are named locals because their coroutines reach the captures through the lambda
  // objects, which must live until block_on returns. The confirming task is joined before the
  // result is returned, so it does not outlive them.
  auto both = [&]() -> asio::awaitable<Outcome<std::string>> {
    auto confirming = kivo::spawn(co_await asio::this_coro::executor, confirm());
    auto email = co_await finish_login(*login);
    co_await confirming.join();
    co_return email;
  };
  auto email = block_on(both());
  ASSERT_TRUE(email) << email.error().report();
  EXPECT_EQ(*email, "dev@example.com");
  ASSERT_TRUE(token());

  auto signed_in = block_on(account());
  ASSERT_TRUE(signed_in) << signed_in.error().report();
  // Two levels are checked: the outcome tells whether the request worked, and the value inside is
  // empty when nobody is signed in.
  ASSERT_TRUE(*signed_in);
  EXPECT_EQ((*signed_in)->email, "dev@example.com");
  EXPECT_EQ((*signed_in)->limit, 53687091200u);
  EXPECT_EQ((*signed_in)->summary(), "Free · 0 B sent, 0 B received, of 50.00 GiB each this month");

  // The device code is used up: polling it again is an expired sign-in.
  auto again = block_on(finish_login(*login));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the sign-in code expired; sign in again");
}

TEST(FinishLogin, ExpiryShorterThanTheIntervalFailsAfterOneWaitWithoutARequest) {
  test::Listener listener;  // a request would show here (and hang until its time limit)
  test::ScopedEnv env("KIVO_SERVICE", listener.url());
  Login login;
  login.device_code = "x";
  login.interval = std::chrono::seconds(1);
  // The code expires at 0.5 s but the first poll is due at 1 s, so the wait ends after the expiry
  // and no poll is sent.
  login.expires = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  auto r = block_on(finish_login(login));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the sign-in code expired; sign in again");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));  // it waited once
  EXPECT_FALSE(listener.was_contacted());
}

// A token the service rejects is no error to the caller: the outcome succeeds with an empty
// account, and the saved token file is deleted.
TEST_F(ServiceTest, RejectedTokenSignsOut) {
  ASSERT_TRUE(save(std::string("revoked-or-made-up")));
  auto r = block_on(account());
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(token());
  EXPECT_FALSE(std::filesystem::exists(*token_file()));
}

TEST_F(ServiceTest, LogoutRevokesTheTokenOnTheService) {
  // The token is kept in a local because logout deletes the saved copy. Using it again below shows
  // that the service refuses it, not merely that this computer forgot it.
  const std::string tok = account_token("ann@example.com");
  ASSERT_TRUE(save(tok));
  ASSERT_TRUE(block_on(logout()));
  EXPECT_FALSE(token());
  EXPECT_EQ(call("/api/account", tok, std::nullopt).status, 401);
  EXPECT_TRUE(block_on(logout()));  // signed out already: still fine
}

TEST_F(ServiceTest, DeleteAccountRemovesItEverywhere) {
  // The fixture's configuration folder is new and nothing has been saved yet, so there is no
  // account to delete.
  EXPECT_EQ(block_on(delete_account()).error().message(), "not signed in");
  const std::string tok = account_token("ann@example.com", true);
  ASSERT_TRUE(save(tok));
  auto a = block_on(account());
  // The outcome is tested first, since the account inside may be read only when the request
  // worked.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->summary(), "Pro · unlimited sending and receiving");
  ASSERT_TRUE(block_on(delete_account()));
  EXPECT_FALSE(token());
  // The old token is refused once the account is gone.
  EXPECT_EQ(call("/api/account", tok, std::nullopt).status, 401);
}

}  // namespace
}  // namespace kivo::transfer::account
