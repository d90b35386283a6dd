// A peer chooses the reason it closes a connection with; whatever it sends must not reach a
// terminal or log as control sequences, while callers still compare the reason as sent.
#include <gtest/gtest.h>

#include <string>

#include "net/error.hpp"

namespace kivo::net {
namespace {

TEST(ConnectionErrorMessage, EscapesWhatThePeerSentAndKeepsTheReasonAsSent) {
  const struct {
    ConnectionError error;
    const char* message;
  } cases[] = {
      {ConnectionError::application_closed(0, "bye\x1b[2J\x1b]0;owned\x07"),
       "closed by peer: 0: bye\\u{1b}[2J\\u{1b}]0;owned\\u{7}"},
      {ConnectionError::application_closed(403, "line\r\nfake: ok"), "closed by peer: 403: line\\r\\nfake: ok"},
      {ConnectionError::application_closed(1, "\xe2\x80\xaemirrored"), "closed by peer: 1: \\u{202e}mirrored"},
      {ConnectionError::application_closed(1, "not utf-8 \xff"), "closed by peer: 1: not utf-8 \\x{ff}"},
      {ConnectionError::transport(0x0a, "bad\x1b[31m", true), "aborted by peer: transport error 0xa: bad\\u{1b}[31m"},
      {ConnectionError(ConnectionError::Kind::TimedOut, 0, "idle\n"), "timed out: idle\\n"},
      {ConnectionError(ConnectionError::Kind::Unreachable, 0, "gone\x1b"), "gone\\u{1b}"},
      // Plain reasons and quotes pass unchanged.
      {ConnectionError::application_closed(402, "the receiver's account \"x\" \\ y"),
       "closed by peer: 402: the receiver's account \"x\" \\ y"},
      {ConnectionError::application_closed(7, ""), "closed by peer: 7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.message().find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(ConnectionError::application_closed(0, "a\x1b").reason(), "a\x1b");
}

}  // namespace
}  // namespace kivo::net
