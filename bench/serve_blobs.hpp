#pragma once
// The providing side of the download benchmarks: accepts connections on `server` and serves the
// blob protocol on each until the endpoint closes.
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/task.hpp"
#include "blobs/src/net_protocol.hpp"
#include "net/endpoint.hpp"

namespace kivo::bench {

inline boost::asio::awaitable<void> serve_blobs(net::Endpoint server, std::shared_ptr<blobs::BlobsProtocol> blobs) {
  for (;;) {
    auto accepting = server.accept();
    auto incoming = co_await std::move(accepting);
    if (!incoming) co_return;
    auto shaking = incoming->handshake();
    auto conn = co_await std::move(shaking);
    if (!conn) continue;
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, blobs->accept(std::move(*conn)));
  }
}

}  // namespace kivo::bench
