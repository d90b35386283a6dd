#include "transfer/src/lib/peer_close.hpp"

#include <string>

#include "blobs/src/provider/handle_stream.hpp"
#include "transfer/src/lib/errors.hpp"
#include "transfer/src/lib/permanent.hpp"

namespace kivo::transfer {

std::optional<Error> refusal(const std::optional<net::ConnectionError>& close_reason) {
  if (!close_reason || close_reason->kind() != net::ConnectionError::Kind::ApplicationClosed) return std::nullopt;
  switch (close_reason->code()) {
    case kOverLimitCode: return Error(OverLimit());
    case kNotListedCode: return Error(NotListed());
    case 0: break;
    default: return std::nullopt;
  }
  // Code 0 is also what an endpoint sends when it simply goes away (a sender that stops): only
  // the guard's own reasons are refusals. Those are compared whole, so a peer cannot get any
  // other text of its choosing shown through here.
  const std::string& reason = close_reason->reason();
  if (reason == kNotSignedInReason)
    return permanent(Error::msg("the sender refused the download: the receiver isn't signed in; sign in and receive "
                                "the ticket again"));
  if (reason == kCannotCheckReason)
    return permanent(Error::msg("the sender refused the download: the sender couldn't check who may download; ask "
                                "the sender to check their sign-in and internet connection, then receive the ticket "
                                "again"));
  return std::nullopt;
}

std::optional<Error> data_changed(const Error& error) {
  const auto* stream = error.find<net::StreamError>();
  if (!stream || stream->kind() != net::StreamError::Kind::Reset || stream->code() != blobs::provider::kDataChangedCode)
    return std::nullopt;
  return permanent(Error::msg(std::string(kDataChangedText)));
}

}  // namespace kivo::transfer
