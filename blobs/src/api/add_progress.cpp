/*
 * Sends a prepared import request to the store and hands back its replies, either as a stream of
 * items or reduced to the resulting tag. The tag route is built on the stream route:
 * `add_temp_tag` reads what `add_stream` returns. A request that fails to start is turned into a
 * `Failed` item, so both routes meet that failure in the same form as one reported by the store.
 */
#include "blobs/src/api/add_progress.hpp"

#include "base/log/log.hpp"

// Every co_await is a statement of its own with its operands built beforehand: g++ 12 destroys
// temporaries inside a co_await expression twice.

namespace kivo::blobs::api {

namespace {

log::Target kLog{"oruk_blobs::api::blobs"};

constexpr size_t kReplyCapacity = 32;

// Takes the request by value, so it lives in this coroutine's frame for as long as the call is
// suspended.
template <class Req>
asio::awaitable<std::expected<mpsc::Receiver<proto::AddProgressItem>, rpc::RpcError>> start(StoreClient client,
                                                                                          Req req) {
  auto starting = client.server_streaming(std::move(req), kReplyCapacity);
  co_return co_await std::move(starting);
}

}  // namespace

AddProgress Blobs::add_bytes_impl(proto::ImportBytesRequest req) const {
  // Logged before the request is moved from on the next line.
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
  return AddProgress(client_, std::move(req));
}

AddProgress Blobs::add_path_with_opts_impl(proto::ImportPathRequest req) const {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
  return AddProgress(client_, std::move(req));
}

// The progress object's operations only move its state into these coroutines, so that they stay
// valid when the object itself was a temporary.
static asio::awaitable<mpsc::Receiver<proto::AddProgressItem>> add_stream(StoreClient client, AddProgress::Request req) {
  std::expected<mpsc::Receiver<proto::AddProgressItem>, rpc::RpcError> items;
  // The variant's alternative selects which `start` is instantiated; just one branch runs, so the
  // request is moved from once.
  if (auto* bytes = std::get_if<proto::ImportBytesRequest>(&req)) {
    auto starting = start(client, std::move(*bytes));
    items = co_await std::move(starting);
  } else {
    auto starting = start(client, std::get<proto::ImportPathRequest>(std::move(req)));
    items = co_await std::move(starting);
  }
  if (items) co_return std::move(*items);
  // One slot is enough: the channel is new and carries a single item, so `try_send` finds room
  // without waiting. The sender goes away when this coroutine returns, which ends the stream after
  // that item.
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(1);
  static_cast<void>(tx.try_send(proto::add_progress::Failed{items.error().to_io_error()}));
  co_return std::move(rx);
}

static asio::awaitable<RequestResult<TempTag>> add_temp_tag(StoreClient client, AddProgress::Request req) {
  auto starting = add_stream(std::move(client), std::move(req));
  mpsc::Receiver<proto::AddProgressItem> items = co_await std::move(starting);
  for (;;) {
    auto next = items.recv();
    std::optional<proto::AddProgressItem> item = co_await std::move(next);
    if (!item) break;
    // Items that are neither `Finished` nor `Failed` fall through and are skipped. Returning here
    // destroys `items`, and with it whatever was still to come.
    if (auto* done = std::get_if<proto::add_progress::Finished>(&*item)) co_return std::move(done->tag);
    if (auto* failed = std::get_if<proto::add_progress::Failed>(&*item))
      co_return std::unexpected(RequestError::from_io_error(std::move(failed->error)));
  }
  co_return std::unexpected(RequestError::from_io_error(io::Error::other("unexpected end of stream")));
}

asio::awaitable<mpsc::Receiver<proto::AddProgressItem>> AddProgress::stream() && {
  return add_stream(std::move(client_), std::move(req_));
}

asio::awaitable<RequestResult<TempTag>> AddProgress::temp_tag() && {
  return add_temp_tag(std::move(client_), std::move(req_));
}

}  // namespace kivo::blobs::api
