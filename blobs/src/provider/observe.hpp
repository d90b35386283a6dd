#pragma once
// Answering an observe request: the blob's whole current bitfield first, then each change as the
// difference from the state sent before it, each as a length-prefixed `ObserveItem`, until the
// requester stops the stream (success) or the store ends the observation (an error).
#include <expected>
#include <source_location>

#include <boost/asio/awaitable.hpp>

#include "base/error_enum.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/provider/stream_pair.hpp"

namespace kivo::blobs::provider {

enum class HandleObserveErrorKind { ObserveStreamClosed, RemoteClosed };

constexpr ErrorVariant error_variant(HandleObserveErrorKind kind) {
  switch (kind) {
    case HandleObserveErrorKind::ObserveStreamClosed: return {"ObserveStreamClosed", "observe stream closed"};
    case HandleObserveErrorKind::RemoteClosed: return ErrorVariant::transparent("RemoteClosed");
  }
  return ErrorVariant::transparent("RemoteClosed");
}

class HandleObserveError final : public ErrorEnum<HandleObserveErrorKind> {
public:
  using Where = std::source_location;
  // The store refused the observation or ended it.
  static HandleObserveError stream_closed(Where w = Where::current()) {
    return HandleObserveError(HandleObserveErrorKind::ObserveStreamClosed, AnyError(), w);
  }
  // Writing an item failed.
  static HandleObserveError remote_closed(io::Error e, Where w = Where::current()) {
    return HandleObserveError(HandleObserveErrorKind::RemoteClosed, AnyError(std::move(e)), w);
  }

private:
  HandleObserveError(HandleObserveErrorKind kind, AnyError source, Where w) : ErrorEnum(kind, std::move(source), w) {}
};

// Only the request's hash is used; its ranges do not narrow what is sent.
asio::awaitable<std::expected<void, HandleObserveError>> handle_observe_impl(api::Store store, ObserveRequest request,
                                                                            ProgressWriter& writer);
// Writes `bitfield` as one length-prefixed item (one buffer, counted as other bytes written).
asio::awaitable<io::Result<void>> send_observe_item(ProgressWriter& writer, const Bitfield& bitfield);

}  // namespace kivo::blobs::provider
