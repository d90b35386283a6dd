/*
 * Checks account parsing, the account and status texts, and error reports on values built in
 * memory, with no service running. Most checks compare exact strings, so rewording a message that
 * users see fails here.
 */
#include "transfer/src/account/account.hpp"

#include "base/error_chain.hpp"

#include <gtest/gtest.h>

namespace kivo::transfer::account {
namespace {

// One answer fills each member, then the odd ones must all leave the defaults. Values are not
// converted: 1 and "true" do not make an account pro, and neither -5 nor 1.5 is taken as a count.
// An array or null in place of an object gives an empty account, too.
TEST(Account, ReadsOnlyWellTypedMembers) {
  auto full = Account::from_json(Json::parse(
      R"({"id":"a1","email":"ann@example.com","pro":true,"used":5,"received":7,"limit":9,"billing":"Pro"})"));
  EXPECT_EQ(full.id, "a1");
  EXPECT_EQ(full.email, "ann@example.com");
  EXPECT_TRUE(full.pro);
  EXPECT_EQ(full.used, 5u);
  EXPECT_EQ(full.received, 7u);
  EXPECT_EQ(full.limit, 9u);
  EXPECT_EQ(full.billing, "Pro");

  const struct {
    const char* answer;
  } odd[] = {
      {R"({"id":1,"email":null,"pro":1,"used":-5,"received":1.5,"limit":null,"billing":3})"},
      {R"({"pro":"true","used":"5","limit":-1})"},
      {R"({"limit":2.5})"},
      {R"([1,2])"},
      {"null"},
  };
  for (const auto& c : odd) {
    auto a = Account::from_json(Json::parse(c.answer));
    EXPECT_EQ(a.id, "") << c.answer;
    EXPECT_EQ(a.email, "") << c.answer;
    EXPECT_FALSE(a.pro) << c.answer;
    EXPECT_EQ(a.used, 0u) << c.answer;
    EXPECT_EQ(a.received, 0u) << c.answer;
    EXPECT_FALSE(a.limit) << c.answer;
    EXPECT_FALSE(a.billing) << c.answer;
  }
}

TEST(Account, UsageAndSummaryFollowTheLimitNotThePlan) {
  Account free;
  // 50 GiB is 50 × 1073741824 = 53687091200 bytes, and the amount used below is exactly 1 GiB.
  free.limit = 53687091200;
  free.used = 1073741824;
  EXPECT_EQ(free.usage(), "1.00 GiB sent, 0 B received, of 50.00 GiB each this month");
  EXPECT_EQ(free.summary(), "Free · 1.00 GiB sent, 0 B received, of 50.00 GiB each this month");

  Account pro_with_limit = free;
  pro_with_limit.pro = true;  // the texts look at the limit only
  EXPECT_EQ(pro_with_limit.summary(), free.summary());

  // No limit is set, so the amount used does not show and the summary says Pro although pro was
  // not set.
  Account unlimited;
  unlimited.used = 123;
  EXPECT_EQ(unlimited.usage(), "Unlimited sending and receiving");
  EXPECT_EQ(unlimited.summary(), "Pro · unlimited sending and receiving");
}

TEST(ServiceTexts, StatusAndDetail) {
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(428), "428 Precondition Required");
  EXPECT_EQ(status_text(402), "402 Payment Required");
  // A code without a known reason phrase still gives a text.
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
  // The separator is part of the detail, so the result can be appended to a message as it is, even
  // when there is no usable error text and it is empty.
  EXPECT_EQ(detail(Json::parse(R"({"error":"too big"})")), ": too big");
  EXPECT_EQ(detail(Json::parse(R"({"error":5})")), "");
  EXPECT_EQ(detail(Json()), "");
  EXPECT_EQ(server_answered(Answer{503, Json::parse(R"({"error":"maintenance"})")}),
            "the server answered 503 Service Unavailable: maintenance");
  // The version and platform are fixed here, so a change to either must be made in this line as
  // well.
  EXPECT_EQ(user_agent(), "KivoTransfer/1.0.1 (linux)");
}

TEST(ErrorChain, PrintsCausesAsTheCommandLineShowsThem) {
  auto one = Error::msg("connection refused").context("can't reach kivo.example; check the internet connection");
  EXPECT_EQ(one.report_multiline(),
            "can't reach kivo.example; check the internet connection\n\nCaused by:\n    connection refused");
  EXPECT_EQ(one.report(), "can't reach kivo.example; check the internet connection: connection refused");

  // The context added last is printed first. A single cause has no number, but two or more are
  // numbered from 0, and further lines of a cause are indented to stand under its text.
  auto two = Error::msg("root\nsecond line").context("middle").context("top");
  EXPECT_EQ(two.report_multiline(), "top\n\nCaused by:\n    0: middle\n    1: root\n       second line");
  EXPECT_EQ(Error::msg("alone").report_multiline(), "alone");
}

// The type of the innermost error stays visible through an added context, so callers can test for
// it after the message has been extended.
TEST(ErrorChain, TypedErrorsAreFoundBeneathContexts) {
  Error e = Error(NotCounted()).context("data so far is kept in /x; receive the same ticket there to resume");
  EXPECT_TRUE(e.is<NotCounted>());
  EXPECT_EQ(e.report(),
            "data so far is kept in /x; receive the same ticket there to resume: the sender's account didn't count "
            "this share");
}

}  // namespace
}  // namespace kivo::transfer::account
