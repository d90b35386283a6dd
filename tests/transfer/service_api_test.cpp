// kivo-service's API as the transfer library meets it: shares, receivers, monthly limits, the
// receiver check, e-mail code sign-in, the admin interface, and requests it must refuse.
#include "tests/support/service_test.hpp"

#include <gtest/gtest.h>

namespace kivo::test {
namespace {

using Json = transfer::account::Json;

// Sends JSON requests to a running service through the fixture and checks the status codes and
// bodies that come back. Accounts are made with account_token, whose optional arguments preset the
// pro flag and the bytes already sent and received; shares are then registered by hash, receivers
// by endpoint, and /api/account shows what was counted. The order of calls matters: a receiver can
// register only for a hash that some account has registered as a share, and a sign-in code has to
// be requested before it can be read through the admin interface.
constexpr uint64_t GiB = 1ULL << 30;
// What a free account may send, and separately receive. Presetting counters close to it lets a
// test reach the edge with one or two registrations.
constexpr uint64_t limit = 50 * GiB;
// A hash is 64 lowercase hex digits; the same length in capitals is among the refused requests
// further down.
const std::string hash_a(64, 'a');
const std::string hash_b(64, 'b');

TEST_F(ServiceTest, ShareRegistrationCountsAgainstTheSendingAllowance) {
  // Starts at 47 GiB sent, so the first 2 GiB share brings the count to 49.
  const std::string sender = account_token("ann@example.com", false, limit - 3 * GiB);

  EXPECT_EQ(call("/api/shares/" + hash_a, std::nullopt, std::nullopt).status, 404);
  EXPECT_EQ(call("/api/shares", sender, Json{{"hash", hash_a}, {"size", 2 * GiB}}).status, 200);
  auto counted = call("/api/shares/" + hash_a, std::nullopt, std::nullopt);
  EXPECT_EQ(counted.status, 200);
  EXPECT_EQ(counted.body, (Json{{"size", 2 * GiB}}));

  // The same share again this month adds nothing.
  EXPECT_EQ(call("/api/shares", sender, Json{{"hash", hash_a}, {"size", 2 * GiB}}).status, 200);
  // 47 + 2 = 49 GiB. Counting the repeated registration again would have given 51.
  EXPECT_EQ(call("/api/account", sender, std::nullopt).body["used"], limit - GiB);

  // 2 GiB more would pass the limit by 1 GiB: refused with the counts, nothing counted.
  auto refused = call("/api/shares", sender, Json{{"hash", hash_b}, {"size", 2 * GiB}});
  EXPECT_EQ(refused.status, 402);
  EXPECT_EQ(refused.body["used"], limit - GiB);
  EXPECT_EQ(refused.body["limit"], limit);
  EXPECT_TRUE(refused.body["error"].is_string());
  EXPECT_EQ(call("/api/shares/" + hash_b, std::nullopt, std::nullopt).status, 404);

  // Exactly up to the limit is fine.
  EXPECT_EQ(call("/api/shares", sender, Json{{"hash", hash_b}, {"size", GiB}}).status, 200);
  // 49 + 1 = 50 GiB is accepted, so a request is refused for going past the limit, not for
  // reaching it.
  EXPECT_EQ(call("/api/account", sender, std::nullopt).body["used"], limit);

  // Pro accounts have no limit.
  const std::string pro = account_token("pro@example.com", true, limit);
  // This account starts with the whole free allowance used, so a limit applied by mistake would
  // refuse a share of any size above zero.
  EXPECT_EQ(call("/api/shares", pro, Json{{"hash", std::string(64, 'c')}, {"size", 100 * GiB}}).status, 200);
  auto pro_account = call("/api/account", pro, std::nullopt).body;
  // The field is left out rather than sent as null or 0, so a client has to test for its presence.
  EXPECT_FALSE(pro_account.contains("limit"));
  EXPECT_EQ(pro_account["pro"], true);
}

TEST_F(ServiceTest, ReceiverRegistrationCountsOncePerShare) {
  const std::string sender = account_token("ann@example.com");
  const std::string receiver = account_token("bob@example.com", false, 0, limit - 3 * GiB);

  // The hash is not registered as a share yet, so there is no size to count against the receiver.
  EXPECT_EQ(call("/api/receivers", receiver, Json{{"endpoint", "ep1"}, {"hash", hash_a}}).status, 404);
  ASSERT_EQ(call("/api/shares", sender, Json{{"hash", hash_a}, {"size", 2 * GiB}}).status, 200);
  EXPECT_EQ(call("/api/receivers", std::nullopt, Json{{"endpoint", "ep1"}, {"hash", hash_a}}).status, 401);
  EXPECT_EQ(call("/api/receivers", receiver, Json{{"endpoint", "ep1"}, {"hash", hash_a}}).status, 204);
  // Resuming registers again with a fresh endpoint; the share is not counted twice.
  EXPECT_EQ(call("/api/receivers", receiver, Json{{"endpoint", "ep2"}, {"hash", hash_a}}).status, 204);
  // 47 + 2 = 49 GiB after two registrations for the same hash: the count goes by account and
  // share, not by endpoint.
  EXPECT_EQ(call("/api/account", receiver, std::nullopt).body["received"], limit - GiB);

  ASSERT_EQ(call("/api/shares", sender, Json{{"hash", hash_b}, {"size", 2 * GiB}}).status, 200);
  auto refused = call("/api/receivers", receiver, Json{{"endpoint", "ep3"}, {"hash", hash_b}});
  EXPECT_EQ(refused.status, 402);
  // The receiver's request carried no size; the figure comes from the sender's registration. 49 +
  // 2 = 51 GiB would pass the limit.
  EXPECT_EQ(refused.body["size"], 2 * GiB);
  EXPECT_EQ(refused.body["used"], limit - GiB);
  EXPECT_EQ(refused.body["limit"], limit);

  // Another account cannot take over a registered endpoint.
  const std::string other = account_token("eve@example.com");
  // ep1 still belongs to the first receiver although that account has since registered ep2. The
  // other account has received nothing, so the limit cannot be the reason for this refusal.
  EXPECT_EQ(call("/api/receivers", other, Json{{"endpoint", "ep1"}, {"hash", hash_a}}).status, 409);
}

TEST_F(ServiceTest, ReceiverCheckFollowsRegistrationListAndLimit) {
  const std::string sender = account_token("ann@example.com");
  const std::string bob = account_token("bob@example.com");
  const std::string full = account_token("full@example.com", false, 0, limit);
  ASSERT_EQ(call("/api/shares", sender, Json{{"hash", hash_a}, {"size", 1000}}).status, 200);
  ASSERT_EQ(call("/api/receivers", bob, Json{{"endpoint", "bob-ep"}, {"hash", hash_a}}).status, 204);
  // The refusal has to be remembered with the endpoint: the check below tells full-ep, refused for
  // its limit, from an endpoint that never registered.
  ASSERT_EQ(call("/api/receivers", full, Json{{"endpoint", "full-ep"}, {"hash", hash_a}}).status, 402);

  // An empty address list admits any registered receiver; otherwise the receiver's account address
  // has to be on it, compared without regard to case.
  const struct {
    const char* endpoint;
    // Braces around plain strings build a JSON array, even for a single entry.
    Json emails;
    bool allowed;
    bool limit;
  } cases[] = {
      {"bob-ep", Json::array(), true, false},
      {"bob-ep", Json{"bob@example.com"}, true, false},
      {"bob-ep", Json{"BOB@example.com", "x@y.zz"}, true, false},
      {"bob-ep", Json{"carl@example.com"}, false, false},  // not on the list
      {"nobody", Json::array(), false, false},              // never registered
      {"full-ep", Json::array(), false, true},              // refused for the limit
  };
  for (const auto& c : cases) {
    auto answer = call("/api/receivers/check", sender,
                       Json{{"endpoint", c.endpoint}, {"hash", hash_a}, {"emails", c.emails}});
    EXPECT_EQ(answer.status, 200) << c.endpoint;
    // Compares the whole body, so an additional field in the answer would fail here as well.
    EXPECT_EQ(answer.body, (Json{{"allowed", c.allowed}, {"limit", c.limit}})) << c.endpoint << c.emails.dump();
  }

  // Only the account that registered the share may ask.
  EXPECT_EQ(call("/api/receivers/check", bob, Json{{"endpoint", "bob-ep"}, {"hash", hash_a}, {"emails", Json::array()}})
                .status,
            404);
  EXPECT_EQ(call("/api/receivers/check", std::nullopt,
                 Json{{"endpoint", "bob-ep"}, {"hash", hash_a}, {"emails", Json::array()}})
                .status,
            401);
}

TEST_F(ServiceTest, EmailCodeSignIn) {
  EXPECT_EQ(call("/api/login/email", std::nullopt, Json{{"email", "not an address"}}).status, 400);
  ASSERT_EQ(call("/api/login/email", std::nullopt, Json{{"email", " Cat@Example.com "}}).status, 204);
  // A missing field gives an empty string, which the length check below turns into a test failure.
  const std::string code = admin("/admin/codes?email=cat%40example.com").value("code", "");
  ASSERT_EQ(code.size(), 6u);

  // One wrong guess must not use up the code, since the right one is accepted right after it.
  auto wrong = call("/api/login/code", std::nullopt, Json{{"email", "cat@example.com"}, {"code", "wrong"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_TRUE(wrong.body["error"].is_string());

  auto right = call("/api/login/code", std::nullopt, Json{{"email", "CAT@example.com"}, {"code", code}});
  ASSERT_EQ(right.status, 200);
  EXPECT_EQ(right.body["email"], "cat@example.com");
  const std::string token = right.body["token"];
  EXPECT_EQ(call("/api/account", token, std::nullopt).body["email"], "cat@example.com");
  // A code works once.
  EXPECT_EQ(call("/api/login/code", std::nullopt, Json{{"email", "cat@example.com"}, {"code", code}}).status, 400);
}

TEST_F(ServiceTest, CodeIsForgottenAfterFiveWrongGuesses) {
  ASSERT_EQ(call("/api/login/email", std::nullopt, Json{{"email", "dan@example.com"}}).status, 204);
  const std::string code = admin("/admin/codes?email=dan@example.com").value("code", "");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("/api/login/code", std::nullopt, Json{{"email", "dan@example.com"}, {"code", "x"}}).status, 400);
  // The sixth try carries the right code and gets the same 400 as the wrong ones.
  EXPECT_EQ(call("/api/login/code", std::nullopt, Json{{"email", "dan@example.com"}, {"code", code}}).status, 400);
}

TEST_F(ServiceTest, DeviceTokenStatuses) {
  auto device = call("/api/device", std::nullopt, Json::object());
  ASSERT_EQ(device.status, 200);
  const std::string device_code = device.body["device_code"];
  // 428 says the code is known but not confirmed yet, so a device can go on asking; an unknown
  // code gets 410 instead.
  EXPECT_EQ(call("/api/device/token", std::nullopt, Json{{"device_code", device_code}}).status, 428);
  EXPECT_EQ(call("/api/device/token", std::nullopt, Json{{"device_code", "unknown"}}).status, 410);
  // The admin token is valid here, so the 404 can only concern the user code.
  auto unknown_user_code = transfer::account::call_blocking("/admin/device/confirm", std::string(LocalService::admin_token),
                                                   Json{{"user_code", "NOPE-NOPE"}, {"email", "x@y.zz"}});
  ASSERT_TRUE(unknown_user_code);
  EXPECT_EQ(unknown_user_code->status, 404);
}

TEST_F(ServiceTest, AdminInterfaceNeedsTheAdminToken) {
  for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
    EXPECT_EQ(call("/admin/codes?email=a@b.co", token, std::nullopt).status, 401);
    EXPECT_EQ(call("/admin/accounts", token, Json{{"email", "a@b.co"}}).status, 401);
  }
  // A user's token is no admin token.
  const std::string user = account_token("ann@example.com");
  // The token itself is valid for its user; accepted here, it would let an account make itself
  // pro.
  EXPECT_EQ(call("/admin/accounts", user, Json{{"email", "ann@example.com"}, {"pro", true}}).status, 401);
}

TEST_F(ServiceTest, BadRequestsGetAnErrorAndChangeNothing) {
  // Signed in, so that a refusal comes from the body or path and not from a missing token.
  const std::string ann = account_token("ann@example.com");
  // The sizes cover negative, fractional, text and missing values as well as UINT64_MAX, which is
  // a proper integer but would wrap a 64-bit sum: with 1 byte already counted, the total would
  // come out as 0.
  const struct {
    const char* path;
    Json body;
    unsigned status;
  } cases[] = {
      {"/api/shares", Json{{"hash", "ABC"}, {"size", 1}}, 400},
      {"/api/shares", Json{{"hash", std::string(64, 'A')}, {"size", 1}}, 400},
      {"/api/shares", Json{{"hash", hash_a}, {"size", -1}}, 400},
      {"/api/shares", Json{{"hash", hash_a}, {"size", 1.5}}, 400},
      {"/api/shares", Json{{"hash", hash_a}, {"size", "1"}}, 400},
      {"/api/shares", Json{{"hash", hash_a}, {"size", UINT64_MAX}}, 400},
      {"/api/shares", Json{{"hash", hash_a}}, 400},
      {"/api/shares", Json::array(), 400},
      {"/api/receivers", Json{{"endpoint", "x' OR '1'='1"}, {"hash", hash_a}}, 400},
      {"/api/receivers", Json{{"endpoint", std::string(200, 'e')}, {"hash", hash_a}}, 400},
      {"/api/receivers", Json{{"endpoint", 7}, {"hash", hash_a}}, 400},
      {"/api/receivers/check", Json{{"endpoint", "e"}, {"hash", hash_a}, {"emails", "a@b.co"}}, 400},
      {"/api/receivers/check", Json{{"endpoint", "e"}, {"hash", hash_a}, {"emails", Json{1}}}, 400},
      {"/api/device/token", Json::object(), 400},
      {"/api/login/code", Json{{"email", "a@b.co"}}, 400},
      {"/api/nothing", Json::object(), 404},
  };
  for (const auto& c : cases) {
    auto answer = call(c.path, ann, c.body);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << c.body.dump();
    EXPECT_TRUE(answer.body.contains("error")) << c.path << " " << c.body.dump();
  }
  // The path decodes to text that is no hash, so it is refused as malformed with 400 instead of
  // being looked up and answered with 404.
  EXPECT_EQ(call("/api/shares/" + std::string("x%27%20OR%201=1--"), std::nullopt, std::nullopt).status, 400);
  EXPECT_EQ(call("/api/account", ann, std::nullopt).body["used"], 0);
  // The service is still there and well.
  EXPECT_EQ(call("/api/account", ann, std::nullopt).status, 200);
}

TEST_F(ServiceTest, AccountsSeeOnlyTheirOwnData) {
  // Four different numbers, so a mix-up of accounts or of the sent and received counts shows in
  // the checks.
  const std::string ann = account_token("ann@example.com", false, 5, 6);
  const std::string bob = account_token("bob@example.com", true, 7, 8);
  auto a = call("/api/account", ann, std::nullopt).body;
  auto b = call("/api/account", bob, std::nullopt).body;
  EXPECT_EQ(a["email"], "ann@example.com");
  EXPECT_EQ(a["used"], 5);
  EXPECT_EQ(a["received"], 6);
  EXPECT_EQ(a["limit"], limit);
  EXPECT_EQ(b["email"], "bob@example.com");
  EXPECT_EQ(b["used"], 7);
  EXPECT_NE(a["id"], b["id"]);
  // Deleting one account leaves the other signed in.
  EXPECT_EQ(call("/api/account/delete", ann, Json::object()).status, 204);
  // Deleting the account also ends its token, so the answer is 401 and not an empty account.
  EXPECT_EQ(call("/api/account", ann, std::nullopt).status, 401);
  EXPECT_EQ(call("/api/account", bob, std::nullopt).status, 200);
}

}  // namespace
}  // namespace kivo::test
