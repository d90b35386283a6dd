// The receiver guard's decisions, its service check against a real kivo-service, and `track`'s
// count of what a served request still has to send.
#include "transfer/src/lib/guard.hpp"

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "blobs/src/protocol/request.hpp"
#include "tests/support/service_test.hpp"
#include "transfer/src/account/token.hpp"

namespace kivo::transfer {
namespace {

using Update = blobs::provider::events::RequestUpdate;

// Runs each pairing of a service check with the receiver's place on the sender's list through
// `refusal`. The list changes the outcome in two rows' worth of cases: a Refused check gives code
// 403 with a list but code 0 without one, and a failed check refuses only when there is a list.
// Over the limit gives 402 either way.
TEST(Refusal, FollowsTheCheckAndTheList) {
  struct Case {
    const char* name;
    Outcome<Verdict> check;
    bool listed;
    std::optional<Refusal> expected;
  };
  // The server's text appears in no expected refusal: a failed check is reported in a fixed
  // sentence of its own.
  const Outcome<Verdict> failed = fail("the server answered 500 Internal Server Error");
  const Case cases[] = {
      {"allowed, open", Verdict::Allowed, false, std::nullopt},
      {"allowed, listed", Verdict::Allowed, true, std::nullopt},
      {"over limit, open", Verdict::OverLimit, false, Refusal{402, "the receiver's account has received all it may this month"}},
      {"over limit, listed", Verdict::OverLimit, true, Refusal{402, "the receiver's account has received all it may this month"}},
      {"refused, listed", Verdict::Refused, true, Refusal{403, "not on the sender's list"}},
      {"refused, open", Verdict::Refused, false, Refusal{0, "the receiver isn't signed in"}},
      {"check failed, listed", failed, true, Refusal{0, "the sender couldn't check who may download"}},
      {"check failed, open", failed, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = refusal(c.check, c.listed);
    // Presence is compared on its own first, because the comparison below is skipped when either
    // side is empty and would let a missing or surplus refusal pass.
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

class MayReceive : public test::ServiceTest {
protected:
  MayReceive() : runtime_(Runtime::create().value()) {}

  Outcome<Verdict> check(const std::string& endpoint, const std::vector<std::string>& to) {
    return runtime_.block_on(may_receive(endpoint, hash_, to));
  }
  // Flattens the outcome to text, so one string comparison covers all three verdicts, and a failed
  // check prints its report instead of only a mismatch.
  std::string verdict(const std::string& endpoint, const std::vector<std::string>& to) {
    auto r = check(endpoint, to);
    if (!r) return "failed: " + r.error().report();
    return *r == Verdict::Allowed ? "allowed" : *r == Verdict::OverLimit ? "over limit" : "refused";
  }
  // A receiver endpoint id registered by `email` for the share.
  std::string receiver(const std::string& email, const std::string& endpoint, uint64_t received = 0) {
    // `received` goes into the token, not into the request, so the service learns the account's
    // usage from the token it is shown.
    std::string token = account_token(email, false, 0, received);
    call("/api/receivers", token, Json{{"endpoint", endpoint}, {"hash", hash_}});
    return endpoint;
  }

  Runtime runtime_;
  const std::string hash_ = blobs::Hash::make("shared").to_hex();
  // Endpoint ids in their text form (64 hexadecimal digits).
  const std::string a_ = std::string(64, 'a'), b_ = std::string(64, 'b'), c_ = std::string(64, 'c'),
                    d_ = std::string(64, 'd');
};

TEST_F(MayReceive, AsksTheServiceAboutThisReceiverAndShare) {
  std::string sender = account_token("sender@example.com");
  // `may_receive` gets no token as an argument; it works from the saved account, so this must come
  // before the first check.
  ASSERT_TRUE(account::save(sender));
  call("/api/shares", sender, Json{{"hash", hash_}, {"size", 100}});
  receiver("friend@example.com", a_);
  receiver("stranger@example.com", b_);
  // 53687091200 is 50 * 1024^3, that is 50 GiB.
  receiver("heavy@example.com", c_, 53687091200ULL);  // the free allowance used up

  EXPECT_EQ(verdict(a_, {"friend@example.com"}), "allowed");
  EXPECT_EQ(verdict(a_, {}), "allowed");
  EXPECT_EQ(verdict(b_, {"friend@example.com"}), "refused");
  // Being on the list does not help an account that is over its limit.
  EXPECT_EQ(verdict(c_, {"heavy@example.com"}), "over limit");
  EXPECT_EQ(verdict(d_, {}), "refused") << "a receiver nobody registered";
}

// The order of the three steps matters: the signed-out case has to run before a token is saved,
// and the 404 case needs the service still running. Each step removes one cause of failure and
// meets the next.
TEST_F(MayReceive, FailsWithoutSignInOrService) {
  auto no_token = check(a_, {});
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "sign in to send");

  // A share this account never registered: the service answers 404.
  ASSERT_TRUE(account::save(account_token("sender@example.com")));
  auto unknown = check(a_, {});
  ASSERT_FALSE(unknown);
  // `rfind` with position 0 can match only at the start, so this tests for a prefix and leaves
  // open what follows the status in the message.
  EXPECT_EQ(unknown.error().message().rfind("the server answered 404 Not Found", 0), 0u) << unknown.error().report();

  // The token stays saved, so the check gets past the sign-in step and fails on the connection.
  service_.stop();
  auto unreachable = check(a_, {});
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().message().find("can't reach"), std::string::npos) << unreachable.error().report();
}

// Feeds one request's updates to `track` and collects what it reports.
std::vector<uint64_t> tracked(std::vector<uint64_t> sizes, blobs::ChunkRangesSeq ranges, std::vector<Update> updates,
                              std::vector<std::optional<blobs::Hash>>* changed = nullptr) {
  auto runtime = Runtime::create().value();
  // Reports are read only after `track` has returned, so the channel must have room for all of
  // them; 64 is far above the handful a test produces.
  auto [progress_tx, progress_rx] = mpsc::channel<ProgressReport>(64);
  auto [updates_tx, updates_rx] = mpsc::channel<Update>(64);
  // The updates are queued before `track` runs, so nothing takes them out meanwhile. `try_send`
  // does not wait, and a full channel would show up as a failed expectation.
  for (auto& u : updates) EXPECT_TRUE(updates_tx.try_send(std::move(u)));
  { auto closing = std::move(updates_tx); }
  auto table = std::make_shared<const std::vector<uint64_t>>(std::move(sizes));
  // 5 and 9 are arbitrary connection and request numbers, different from each other so that
  // swapping them would show in the checks below.
  runtime.block_on(track(table, std::move(progress_tx), 5, 9, std::move(ranges), std::move(updates_rx)));
  std::vector<uint64_t> remaining;
  // Everything was queued before `block_on` returned, so an empty channel here means the end and
  // no waiting is needed.
  while (auto r = progress_rx.try_recv()) {
    EXPECT_EQ(r->connection, 5u);
    EXPECT_EQ(r->request, 9u);
    remaining.push_back(r->remaining);
    if (changed) changed->push_back(r->changed);
  }
  return remaining;
}

// `Completed` brings the count to 0 although only 5 of the last file's 20 bytes were reported, so
// the final report does not depend on progress having reached the end.
TEST(Track, CountsWhatTheRequestStillHasToSend) {
  const blobs::Hash h = blobs::Hash::make("x");
  const auto whole = blobs::GetRequest::from(blobs::HashAndFormat::hash_seq(h)).ranges;
  // Files of 10 and 20 bytes behind the hash sequence (index 0) and the names (index 1).
  std::vector<Update> updates = {
      {Update::Started{0, h, 96}},  {Update::Progress{96}},  // the hash sequence is no file data
      {Update::Started{1, h, 40}},  {Update::Progress{40}},
      {Update::Started{2, h, 10}},  {Update::Progress{10}},
      {Update::Started{3, h, 20}},  {Update::Progress{5}},
      {Update::Completed{}},
  };
  // The count opens at 10 + 20 = 30. Progress on indexes 0 and 1 repeats 30 twice, then 30 - 10 =
  // 20 and 20 - 5 = 15, and completion gives 0.
  EXPECT_EQ(tracked({0, 0, 10, 20}, whole, updates), (std::vector<uint64_t>{30, 30, 30, 20, 15, 0}));
}

// After 4 of 10 bytes the count is 30 - 4 = 26 and stays there: a last value above zero tells a
// reader that the request did not complete.
TEST(Track, AnAbortedRequestEndsWithoutItsZero) {
  const blobs::Hash h = blobs::Hash::make("x");
  const auto whole = blobs::GetRequest::from(blobs::HashAndFormat::hash_seq(h)).ranges;
  std::vector<Update> updates = {{Update::Started{2, h, 10}}, {Update::Progress{4}}, {Update::Aborted{}}};
  EXPECT_EQ(tracked({0, 0, 10, 20}, whole, updates), (std::vector<uint64_t>{30, 26}));
}

TEST(Track, ARequestEndedByAChangedFileNamesItsBlob) {
  const blobs::Hash h = blobs::Hash::make("x");
  // Differs from `h`, so reporting the root's hash in place of the file's would fail the test.
  const blobs::Hash file = blobs::Hash::make("file");
  const auto whole = blobs::GetRequest::from(blobs::HashAndFormat::hash_seq(h)).ranges;
  std::vector<Update> updates = {{Update::Started{2, file, 10}}, {Update::Progress{4}}, {Update::Aborted{{}, file}}};
  std::vector<std::optional<blobs::Hash>> changed;
  // Unlike a plain abort, this one does add a final 0, and that report alone carries the hash.
  EXPECT_EQ(tracked({0, 0, 10, 20}, whole, updates, &changed), (std::vector<uint64_t>{30, 26, 0}));
  EXPECT_EQ(changed, (std::vector<std::optional<blobs::Hash>>{std::nullopt, std::nullopt, file}));
}

TEST(Track, ARequestForNoFileDataReportsNothing) {
  const blobs::Hash h = blobs::Hash::make("x");
  // Only the hash sequence and the names, as a receiver's first look at a collection asks.
  blobs::ChunkRangesSeqBuilder builder;
  // The table still holds 30 bytes of files, so the empty result comes from the requested ranges,
  // which stop before index 2. Not even completion sends a 0.
  auto names_only = builder.at_offset(0, tree::ChunkRanges::all()).at_offset(1, tree::ChunkRanges::all()).build();
  std::vector<Update> updates = {{Update::Started{0, h, 96}}, {Update::Progress{96}}, {Update::Completed{}}};
  EXPECT_TRUE(tracked({0, 0, 10, 20}, names_only, updates).empty());
}

}  // namespace
}  // namespace kivo::transfer
