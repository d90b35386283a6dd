#pragma once
// What a sender meant by closing a receiver's connection. The sender's guard refuses a receiver
// by closing the connection with an application code and a fixed reason; the receive turns those
// into errors that end it at once, whatever failure the close caused on the way (a stream reset,
// a lost connection). Every other close is an ordinary failure that the retry loop retries.
#include <optional>
#include <string_view>

#include "base/error_chain.hpp"
#include "net/error.hpp"

namespace kivo::transfer {

// The codes and reasons the sender's guard closes with.
inline constexpr uint64_t kOverLimitCode = 402;
inline constexpr uint64_t kNotListedCode = 403;
inline constexpr std::string_view kNotSignedInReason = "the receiver isn't signed in";
inline constexpr std::string_view kCannotCheckReason = "the sender couldn't check who may download";

// The error that replaces an attempt's outcome when the peer closed the connection as a refusal:
//   code 402                                   `OverLimit`
//   code 403                                   `NotListed`
//   code 0, "the receiver isn't signed in"     "the sender refused the download: the receiver
//                                              isn't signed in; sign in and receive the ticket
//                                              again", permanent
//   code 0, "the sender couldn't check who may download"
//                                              "the sender refused the download: the sender
//                                              couldn't check who may download; ask the sender to
//                                              check their sign-in and internet connection, then
//                                              receive the ticket again", permanent
// None for everything else: a connection still open, a close by this side, another code or
// reason, a time-out or a transport failure. Only the close codes count, not the reason text
// sent with 402 and 403.
std::optional<Error> refusal(const std::optional<net::ConnectionError>& close_reason);

// What the receive says when the sender's stored data of a file no longer matches what it
// shared; no retry can succeed until the files are shared again.
inline constexpr std::string_view kDataChangedText =
    "the sender's files changed since they were shared; ask the sender to share them again and receive the new "
    "ticket";

// The permanent "sender's files changed" error when `error` comes from a stream that the sender
// reset because its stored data failed its hash check; none otherwise.
std::optional<Error> data_changed(const Error& error);

}  // namespace kivo::transfer
