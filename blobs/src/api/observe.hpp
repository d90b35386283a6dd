#pragma once
// Following what the store holds of one blob. `ObserveProgress` is the observation prepared and
// not started; awaiting it (`into_future`) gives the current bitfield once, `stream` gives it and
// then the new bitfield after every change, until the reader drops the stream. Every item is the
// whole current bitfield, never a change. The empty blob is answered here, without the store.
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/rpc/rpc.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/api/error.hpp"
#include "blobs/src/api/proto.hpp"

namespace kivo::blobs::api {

class ObserveProgress {
public:
  ObserveProgress(rpc::Client<proto::Command> client, proto::ObserveRequest request)
      : client_(std::move(client)), request_(request) {}

  // Starts the observation: the stream of bitfields, or the request's channel failure. A blob the
  // store does not hold is size 0 without chunks; the empty blob is one complete bitfield.
  asio::awaitable<std::expected<mpsc::Receiver<Bitfield>, rpc::RpcError>> stream() &&;
  // The current bitfield, then the observation ends. Fails with `Rpc` when the request is not
  // delivered, and with `Inner` "unexpected end of stream" (kind Other) when the observation
  // ends before its first bitfield.
  asio::awaitable<std::expected<Bitfield, RequestError>> into_future() &&;

private:
  rpc::Client<proto::Command> client_;
  proto::ObserveRequest request_;
};

}  // namespace kivo::blobs::api
