/*
 * Runs one connection from its announcement to its end. `handle_connection` wraps
 * `serve_connection` in a logging span; that coroutine asks the consumer first, then loops on
 * `accept_bi`, gives each stream a spawned task, and reports the close once accepting fails.
 */
#include "blobs/src/provider/connection.hpp"

#include <utility>

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "blobs/src/provider/handle_stream.hpp"
#include "blobs/src/util/stream/quic.hpp"

namespace kivo::blobs::provider {

namespace {

log::Target kLog{"oruk_blobs::provider"};

asio::awaitable<void> serve_connection(net::Connection connection, api::Store store, events::EventSender events) {
  const uint64_t connection_id = connection.stable_id();
  auto announcing = events.client_connected(connection_id, connection.remote_id());
  auto announced = co_await std::move(announcing);
  // A refusal is not the only way here: with a connect mode other than None, a consumer whose
  // channel is gone closes the new connection with code 3.
  if (!announced) {
    const auto& refusal = announced.error();
    connection.close(refusal.code(), refusal.reason());
    log::debug(kLog, "closing connection: {}", refusal.report());
    co_return;
  }
  Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    auto accepting = connection.accept_bi();
    auto accepted = co_await std::move(accepting);
    if (!accepted) break;
    const auto t0 = Clock::now();
    // The stream's index among the peer's bidirectional streams: 0, 1, 2, ...
    const uint64_t request_id = accepted->recv.id() >> 2;
    // The stream id is read above because this moves the stream out of `accepted`.
    blobs::StreamPair halves = to_stream_pair(std::move(*accepted));
    StreamPair pair{std::move(halves.recv), std::move(halves.send), events, t0, 0, connection_id, request_id};
    auto span = log::debug_span(kLog, "stream", log::kv("stream_id", request_id));
    // Entered for the spawn alone: the guard ends with the iteration, so the span is not held
    // across the next wait in `accept_bi`.
    auto in_span = span.enter();
    // Each stream on a strand of its own, so that the requests of one connection are served in
    // parallel. Nobody waits for the task: it ends with its request.
    auto task = spawn(ex, handle_stream(store, std::move(pair)));
    static_cast<void>(task);
  }
  auto closing = events.connection_closed(connection_id);
  // The connection is already over, so a failed report has nothing left to close and is dropped.
  static_cast<void>(co_await std::move(closing));
}

}  // namespace

asio::awaitable<void> handle_connection(net::Connection connection, api::Store store, events::EventSender events) {
  const uint64_t connection_id = connection.stable_id();
  auto span = log::debug_span(kLog, "connection", log::kv("connection_id", connection_id));
  auto serving = log::instrument(span, serve_connection(std::move(connection), std::move(store), std::move(events)));
  co_await std::move(serving);
}

}  // namespace kivo::blobs::provider
