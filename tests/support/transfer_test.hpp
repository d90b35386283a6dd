#pragma once
// A test of whole transfers: a real kivo-service and a real kivo-relay on loopback, with
// KIVO_SERVICE, KIVO_RELAY and KIVO_RELAY_TOKEN pointing at them, a private configuration folder
// for the token file and a private temporary folder (TMPDIR). Header only: tests that include it
// link kivo_transfer and depend on the kivo-service and kivo-relay targets.
#include "tests/support/local_relay.hpp"
#include "tests/support/service_test.hpp"
#include "tests/support/temp_dir.hpp"

#include <optional>
#include <string>

#include "transfer/src/account/token.hpp"

namespace kivo::test {

class TransferTest : public ServiceTest {
protected:
  TransferTest() {
    env_.set("KIVO_RELAY", relay_.url());
    env_.set("KIVO_RELAY_TOKEN", std::string(LocalRelay::token));
    env_.set("KIVO_RELAY_ONLY", std::nullopt);
    env_.set("TMPDIR", tmp_.path().string());
  }

  // Signs this computer in as `email` (the token file in the private configuration folder).
  std::string sign_in(const std::string& email, bool pro = false, uint64_t used = 0, uint64_t received = 0) {
    std::string token = account_token(email, pro, used, received);
    auto saved = transfer::account::save(token);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().report());
    return token;
  }

  // The private temporary folder, where a share keeps its store.
  const std::filesystem::path& tmp() const { return tmp_.path(); }

  LocalRelay relay_;
  TempDir tmp_{"kivo-tmp"};
};

}  // namespace kivo::test
