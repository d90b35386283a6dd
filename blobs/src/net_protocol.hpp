#pragma once
// `BlobsProtocol`: the serving side of the blob protocol over one store. It is a connection
// handler: register it with a `net::Router` for `kAlpn`, or call `accept` from a handler of your
// own (a guard that admits connections first) and `shutdown` from that handler's shutdown.
//
//   auto [tx, rx] = mpsc::channel<provider::events::ProviderMessage>(32);
//   auto blobs = BlobsProtocol::create(store, provider::events::EventSender(EventMask::share(), tx));
//   co_await blobs->accept(connection);     // serves until the connection ends
//   co_await blobs->shutdown();             // at the end: shuts the store down
//
// Copies of the handle (it is shared) serve the same store and report to the same consumer.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "blobs/src/api/store.hpp"
#include "blobs/src/provider/events.hpp"
#include "net/router.hpp"

namespace kivo::blobs {

class BlobsProtocol final : public net::ConnectionHandler {
public:
  // Serves `store`; without `events` nothing is reported and pushes are refused.
  BlobsProtocol(api::Store store, std::optional<provider::events::EventSender> events = std::nullopt);
  static std::shared_ptr<BlobsProtocol> create(api::Store store,
                                               std::optional<provider::events::EventSender> events = std::nullopt) {
    return std::make_shared<BlobsProtocol>(std::move(store), std::move(events));
  }

  const api::Store& store() const { return store_; }
  const provider::events::EventSender& events() const { return events_; }

  // "BlobsProtocol { inner: .. }"
  std::string debug() const override;
  // Serves the connection until it ends; always succeeds. Many connections may be served at once.
  asio::awaitable<Result<void>> accept(net::Connection connection) override;
  // Shuts the store down and waits for it; a failure is logged ("error shutting down store: ..."),
  // not returned.
  asio::awaitable<void> shutdown() override;

private:
  api::Store store_;
  provider::events::EventSender events_;
};

}  // namespace kivo::blobs
