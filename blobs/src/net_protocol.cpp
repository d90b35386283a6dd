/*
 * Passes each accepted connection, with the held store and event sender, to
 * `provider::handle_connection` and waits for it to finish; shutdown is forwarded to the store.
 */
#include "blobs/src/net_protocol.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "blobs/src/provider/connection.hpp"

namespace kivo::blobs {

namespace {

log::Target kLog{"oruk_blobs::net_protocol"};

}  // namespace

// Without a sender, a default-constructed one takes its place, so `accept` can pass `events_` on
// with no check.
BlobsProtocol::BlobsProtocol(api::Store store, std::optional<provider::events::EventSender> events)
    : store_(std::move(store)), events_(events ? std::move(*events) : provider::events::EventSender()) {}

std::string BlobsProtocol::debug() const { return "BlobsProtocol { inner: .. }"; }

asio::awaitable<Result<void>> BlobsProtocol::accept(net::Connection connection) {
  auto serving = provider::handle_connection(std::move(connection), store_, events_);
  co_await std::move(serving);
  co_return Result<void>();
}

asio::awaitable<void> BlobsProtocol::shutdown() {
  auto stopping = store_.shutdown();
  auto stopped = co_await std::move(stopping);
  if (!stopped) log::error(kLog, "error shutting down store: {}", stopped.error().report());
}

}  // namespace kivo::blobs
