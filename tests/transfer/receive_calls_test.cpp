// The receive's two service requests against a real kivo-service on loopback: the share count
// (no sign-in) and the receiver registration with each of its answers.
#include "transfer/src/account/receive_calls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/async/runtime.hpp"
#include "tests/support/listener.hpp"
#include "tests/support/service_test.hpp"
#include "transfer/src/account/token.hpp"

namespace kivo::transfer::account {
namespace {

using test::ServiceTest;

const std::string kHash(64, 'a');
const std::string kOtherHash(64, 'b');
const std::string kEndpoint = "d8a9f3c2b1e0d8a9f3c2b1e0d8a9f3c2b1e0d8a9f3c2b1e0d8a9f3c2b1e0d8a9";

class ReceiveCalls : public ServiceTest {
protected:
  // A sender account registers the share `hash` with `size` bytes.
  void share(const std::string& hash, uint64_t size) {
    const std::string sender = account_token("sender@example.com");
    auto answer = call("/api/shares", sender, Json{{"hash", hash}, {"size", size}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  }
  // Signs this computer in as `email` (with the given bytes received this month).
  void sign_in(const std::string& email, uint64_t received = 0) {
    auto saved = save(account_token(email, false, 0, received));
    ASSERT_TRUE(saved) << saved.error().report();
  }
};

TEST_F(ReceiveCalls, CountedSizeIsTheServicesFigure) {
  share(kHash, 123456789);
  auto size = block_on(counted_size(kHash));
  ASSERT_TRUE(size) << size.error().report();
  EXPECT_EQ(*size, 123456789u);

  auto empty = block_on(counted_size(kOtherHash));  // no sign-in is needed, and none is sent
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<NotCounted>());
  EXPECT_EQ(empty.error().report(), "the sender's account didn't count this share");
}

TEST_F(ReceiveCalls, CountedSizeFailuresKeepTheServicesText) {
  auto bad = block_on(counted_size(std::string(64, 'A')));  // the service wants lower case
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().report(),
            "the server answered 400 Bad Request: the hash must be 64 lowercase hexadecimal characters");

  service_.stop();
  auto gone = block_on(counted_size(kHash));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "can't reach 127.0.0.1; check the internet connection");
}

TEST_F(ReceiveCalls, RegistrationSucceedsOnlyForACountedShareAndASignedInReceiver) {
  share(kHash, 1000);
  sign_in("receiver@example.com");
  auto ok = block_on(receive_as(kEndpoint, kHash));
  EXPECT_TRUE(ok) << ok.error().report();

  auto uncounted = block_on(receive_as(kEndpoint, kOtherHash));
  ASSERT_FALSE(uncounted);
  EXPECT_TRUE(uncounted.error().is<NotCounted>());

  // Another account cannot take over this endpoint's registration: a status that is not 204.
  sign_in("intruder@example.com");
  auto taken = block_on(receive_as(kEndpoint, kHash));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().report(), "the server answered 409 Conflict: that endpoint is registered by another account");
  EXPECT_TRUE(token().has_value()) << "only a 401 signs out";
}

TEST_F(ReceiveCalls, WithoutATokenNothingIsSent) {
  test::Listener silent;
  env_.set("KIVO_SERVICE", silent.url());
  auto r = block_on(receive_as(kEndpoint, kHash));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "sign in to receive");
  EXPECT_FALSE(silent.was_contacted());
}

TEST_F(ReceiveCalls, ARejectedTokenIsRemoved) {
  share(kHash, 1000);
  ASSERT_TRUE(save(std::string("no-longer-valid")));
  auto r = block_on(receive_as(kEndpoint, kHash));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "sign in to receive; you were signed out");
  EXPECT_FALSE(token().has_value());
  EXPECT_FALSE(std::filesystem::exists(*token_file()));
}

TEST_F(ReceiveCalls, OverTheMonthlyLimitNamesTheFigures) {
  const uint64_t GiB = uint64_t{1} << 30;
  share(kHash, 2 * GiB);
  sign_in("receiver@example.com", 49 * GiB);  // 50 GiB allowance, 49 GiB used: 2 GiB does not fit
  auto r = block_on(receive_as(kEndpoint, kHash));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(),
            "monthly limit reached: this is 2.00 GiB, and 49.00 GiB of your 50.00 GiB for receiving is used");
}

}  // namespace
}  // namespace kivo::transfer::account
