// How the receive reads the sender's close of a connection: the guard's refusals (402, 403 and
// code 0 with its two reasons) become errors that end the receive; every other end of a
// connection stays an ordinary failure.
#include "transfer/src/lib/peer_close.hpp"

#include <gtest/gtest.h>

#include "transfer/src/lib/errors.hpp"
#include "transfer/src/lib/fetch_loop.hpp"
#include "transfer/src/lib/permanent.hpp"

namespace kivo::transfer {
namespace {

using net::ConnectionError;
using Kind = ConnectionError::Kind;

TEST(PeerClose, TheGuardsRefusalsBecomeErrorsThatEndTheReceive) {
  const struct {
    const char* name;
    ConnectionError close;
    const char* report;
    bool over_limit, not_listed, permanent;
  } cases[] = {
      {"402", ConnectionError::application_closed(402, "the receiver's account has received all it may this month"),
       "monthly limit reached: this month's allowance for receiving is used", true, false, false},
      {"402 whatever the reason", ConnectionError::application_closed(402, "\x1b[2Jpay up"),
       "monthly limit reached: this month's allowance for receiving is used", true, false, false},
      {"403", ConnectionError::application_closed(403, "not on the sender's list"),
       "the sender only lets certain emails download, and yours isn't one of them", false, true, false},
      {"0, not signed in", ConnectionError::application_closed(0, "the receiver isn't signed in"),
       "the sender refused the download: the receiver isn't signed in; sign in and receive the ticket again", false,
       false, true},
      {"0, no check", ConnectionError::application_closed(0, "the sender couldn't check who may download"),
       "the sender refused the download: the sender couldn't check who may download; ask the sender to check their "
       "sign-in and internet connection, then receive the ticket again",
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = refusal(c.close);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->report(), c.report);
    EXPECT_EQ(error->is<OverLimit>(), c.over_limit);
    EXPECT_EQ(error->is<NotListed>(), c.not_listed);
    EXPECT_EQ(error->is<Permanent>(), c.permanent);
  }
}

TEST(PeerClose, EveryOtherEndIsAnOrdinaryFailure) {
  const struct {
    const char* name;
    std::optional<ConnectionError> close;
  } cases[] = {
      {"still open", std::nullopt},
      {"the sender went away", ConnectionError::application_closed(0, "")},
      {"code 0 with another reason", ConnectionError::application_closed(0, "the receiver isn't signed in.")},
      {"a reason prefixed", ConnectionError::application_closed(0, "x the sender couldn't check who may download")},
      {"another code", ConnectionError::application_closed(404, "not on the sender's list")},
      {"this side closed it with 403", ConnectionError::locally_closed(403, "not on the sender's list")},
      {"timed out", ConnectionError(Kind::TimedOut)},
      {"transport", ConnectionError::transport(0x178, "tls alert", true)},
      {"reset", ConnectionError(Kind::Reset)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(refusal(c.close).has_value());
  }
}

TEST(PeerClose, PermanentReadsAsTheErrorItWraps) {
  Error inner = Error::msg("disk full").context("saving");
  Error marked = permanent(inner).context("attempt");
  EXPECT_EQ(marked.report(), "attempt: saving: disk full");
  EXPECT_EQ(marked.chain().size(), 3u);
  EXPECT_TRUE(marked.is<Permanent>());
  EXPECT_TRUE(permanent(Error(NotListed())).is<NotListed>());
}

}  // namespace
}  // namespace kivo::transfer
