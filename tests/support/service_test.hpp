#pragma once
// A test with a real kivo-service on loopback, KIVO_SERVICE pointing at it and a private
// configuration folder for the token file. Header only: tests that include it link
// kivo_transfer and depend on the kivo-service target.
#include "tests/support/local_service.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/env.hpp"
#include "transfer/src/account/client.hpp"

#include <gtest/gtest.h>

namespace kivo::test {

class ServiceTest : public ::testing::Test {
protected:
  ServiceTest() {
    env_.set("KIVO_SERVICE", service_.url());
    env_.set("XDG_CONFIG_HOME", (config_ / "config").string());
  }

  using Json = transfer::account::Json;

  // A request to the admin interface; the test fails when it does not answer 200.
  Json admin(const std::string& path, const std::optional<Json>& body = std::nullopt) {
    auto answer = transfer::account::call_blocking(path, std::string(LocalService::admin_token), body);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().report());
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200) << path << " " << answer->body.dump();
    return answer->body;
  }

  // Creates (or updates) an account and returns a fresh token for it.
  std::string account_token(const std::string& email, bool pro = false, uint64_t used = 0, uint64_t received = 0) {
    Json j = admin("/admin/accounts", Json{{"email", email}, {"pro", pro}, {"used", used}, {"received", received}});
    return j.value("token", "");
  }

  transfer::account::Answer call(const std::string& path, const std::optional<std::string>& token,
                                 const std::optional<Json>& body) {
    auto answer = transfer::account::call_blocking(path, token, body);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().report());
    return answer ? *answer : transfer::account::Answer{};
  }

  LocalService service_;
  TempDir config_{"kivo-config"};
  ScopedEnv env_;
};

}  // namespace kivo::test
