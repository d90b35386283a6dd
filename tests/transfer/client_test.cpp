// The account client against a real kivo-service on loopback.
#include "transfer/src/account/account.hpp"

#include "tests/support/service_test.hpp"

#include <gtest/gtest.h>

namespace kivo::transfer::account {
namespace {

using test::ServiceTest;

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

TEST_F(ServiceTest, UnreachableServiceIsOneErrorWithItsCause) {
  service_.stop();
  auto answer = transfer::account::call("/api/account", std::nullopt, std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "can't reach 127.0.0.1; check the internet connection");
  EXPECT_EQ(answer.error().chain().size(), 2u);
}

TEST(ServiceAddress, PlainHttpOnlyForThisComputer) {
  test::ScopedEnv env;
  env.set("KIVO_SERVICE", std::nullopt);
  EXPECT_EQ(site(), "https://kivo.example");
  EXPECT_EQ(account_url(), "https://kivo.example/account");
  env.set("KIVO_SERVICE", "");
  EXPECT_EQ(site(), "https://kivo.example");
  env.set("KIVO_SERVICE", "http://[::1]:9/");
  EXPECT_EQ(site(), "http://[::1]:9");
  EXPECT_EQ(host(), "::1");

  for (const char* refused : {"http://example.org", "http://127.0.0.1.example.org", "ftp://127.0.0.1",
                              "kivo.example", "https://user@kivo.example", "https://kivo example"}) {
    env.set("KIVO_SERVICE", refused);
    auto answer = call("/api/account", std::nullopt, std::nullopt);
    ASSERT_FALSE(answer) << refused;
    EXPECT_TRUE(answer.error().message().starts_with("KIVO_SERVICE ")) << answer.error().message();
  }
}

TEST(PageAddresses, EncodeTheCode) {
  test::ScopedEnv env("KIVO_SERVICE", "https://kivo.example");
  EXPECT_EQ(google_url("BDFK-MRTW"), "https://kivo.example/auth/google?next=/device%3Fcode%3DBDFK-MRTW");
  EXPECT_EQ(apple_url("A&B C"), "https://kivo.example/auth/apple?next=/device%3Fcode%3DA%26B%20C");
}

TEST_F(ServiceTest, DeviceSignInSavesTheToken) {
  auto login = start_login();
  ASSERT_TRUE(login) << login.error().report();
  EXPECT_EQ(login->url, service_.url() + "/device?code=" + login->user_code);
  EXPECT_EQ(login->interval, std::chrono::seconds(1));

  // The first poll finds the code unconfirmed (428); the sign-in is confirmed before the second.
  int polls = 0;
  auto email = finish_login(*login, [&](auto) {
    if (++polls == 2) admin("/admin/device/confirm", Json{{"user_code", login->user_code}, {"email", "Dev@Example.com"}});
  });
  ASSERT_TRUE(email) << email.error().report();
  EXPECT_EQ(*email, "dev@example.com");
  EXPECT_EQ(polls, 2);
  ASSERT_TRUE(token());

  auto signed_in = account();
  ASSERT_TRUE(signed_in) << signed_in.error().report();
  ASSERT_TRUE(*signed_in);
  EXPECT_EQ((*signed_in)->email, "dev@example.com");
  EXPECT_EQ((*signed_in)->limit, 53687091200u);
  EXPECT_EQ((*signed_in)->summary(), "Free · 0 B sent, 0 B received, of 50.00 GiB each this month");

  // The device code is used up: polling it again is an expired sign-in.
  auto again = finish_login(*login, [](auto) {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "the sign-in code expired; sign in again");
}

TEST_F(ServiceTest, ExpiredLoginFailsAfterOneWaitWithoutARequest) {
  service_.stop();  // a request would fail to connect and be retried, making a second wait
  Login login;
  login.device_code = "x";
  login.interval = std::chrono::seconds(5);
  login.expires = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int waits = 0;
  auto r = finish_login(login, [&](auto d) {
    ++waits;
    EXPECT_EQ(d, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the sign-in code expired; sign in again");
  EXPECT_EQ(waits, 1);
}

TEST_F(ServiceTest, RejectedTokenSignsOut) {
  ASSERT_TRUE(save(std::string("revoked-or-made-up")));
  auto r = account();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(token());
  EXPECT_FALSE(std::filesystem::exists(*token_file()));
}

TEST_F(ServiceTest, LogoutRevokesTheTokenOnTheService) {
  const std::string tok = account_token("ann@example.com");
  ASSERT_TRUE(save(tok));
  ASSERT_TRUE(logout());
  EXPECT_FALSE(token());
  EXPECT_EQ(call("/api/account", tok, std::nullopt).status, 401);
  EXPECT_TRUE(logout());  // signed out already: still fine
}

TEST_F(ServiceTest, DeleteAccountRemovesItEverywhere) {
  EXPECT_EQ(delete_account().error().message(), "not signed in");
  const std::string tok = account_token("ann@example.com", true);
  ASSERT_TRUE(save(tok));
  auto a = account();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->summary(), "Pro · unlimited sending and receiving");
  ASSERT_TRUE(delete_account());
  EXPECT_FALSE(token());
  EXPECT_EQ(call("/api/account", tok, std::nullopt).status, 401);
}

}  // namespace
}  // namespace kivo::transfer::account
