/*
 * Gets the bitfields of one blob from the store, as a stream or as just the first one. Both ways
 * begin in the same helper, which answers the empty blob from a local channel, so callers read a
 * receiver in either case.
 */
#include "blobs/src/api/observe.hpp"

namespace kivo::blobs::api {

namespace {

asio::awaitable<std::expected<mpsc::Receiver<Bitfield>, rpc::RpcError>> start(rpc::Client<proto::Command> client,
                                                                             proto::ObserveRequest request) {
  // The empty blob needs no request: its single bitfield has size 0 and all chunks present, and
  // the capacity of 1 just holds it.
  if (request.hash == Hash::empty()) {
    auto [tx, rx] = mpsc::channel<Bitfield>(1);
    Bitfield complete{0, ChunkRanges::all()};
    static_cast<void>(tx.try_send(std::move(complete)));
    co_return std::move(rx);
  }
  auto sending = client.server_streaming(std::move(request), 32);
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<Bitfield, RequestError>> first_of(rpc::Client<proto::Command> client,
                                                                proto::ObserveRequest request) {
  auto starting = start(std::move(client), request);
  auto items = co_await std::move(starting);
  if (!items) co_return std::unexpected(RequestError::from_rpc_error(std::move(items.error())));
  auto receiving = items->recv();
  // Only one item is read; the receiver is a local, so returning drops it and ends the
  // observation.
  std::optional<Bitfield> first = co_await std::move(receiving);
  if (!first) co_return std::unexpected(RequestError::from_io_error(io::Error::other("unexpected end of stream")));
  co_return std::move(*first);
}

}  // namespace

asio::awaitable<std::expected<mpsc::Receiver<Bitfield>, rpc::RpcError>> ObserveProgress::stream() && {
  return start(std::move(client_), request_);
}

asio::awaitable<std::expected<Bitfield, RequestError>> ObserveProgress::into_future() && {
  return first_of(std::move(client_), request_);
}

}  // namespace kivo::blobs::api
