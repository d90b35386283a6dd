#pragma once
// Streams and connections in memory, with the behaviour of QUIC streams that the blob code
// relies on: finish, reset with a code, stop with a code, `stopped`, an end before the first
// byte of an exact read told from an end inside it, a bounded window that makes writers wait,
// and per-operation cancellation. Tests of the protocol, the store import and the serving side
// run over these instead of sockets.
//
//   auto [client, server] = memory_connection_pair(io.get_executor());
//   // requester:                                  // serving side:
//   auto pair = co_await client->open_stream_pair(); auto pair = co_await server->accept_stream_pair();
//
// Like a QUIC stream: dropping a send half that was neither finished nor reset finishes it;
// dropping a receive half that was not read to its end stops it with code 0.
//
// Failures: a reset by the peer is ConnectionReset ("stream reset by peer: error {code}"), a stop
// by the peer BrokenPipe ("sending stopped by peer: error {code}"), an operation on a half this
// side already closed NotConnected, a cancelled operation Interrupted.
//
// Not thread-safe: both ends of a pair or connection must be used from one thread (the
// executor's, for example a single-threaded io_context), and dropped before that executor's
// context is destroyed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "blobs/src/util/stream.hpp"

namespace kivo::blobs {

namespace detail {
struct MemoryPipe;
struct MemoryLink;
}  // namespace detail

// Bytes one direction holds before writers wait: about one QUIC stream window.
inline constexpr size_t kMemoryStreamWindow = 256 * 1024;

class MemorySendStream final : public SendStream {
public:
  explicit MemorySendStream(std::shared_ptr<detail::MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  MemorySendStream(const MemorySendStream&) = delete;
  MemorySendStream& operator=(const MemorySendStream&) = delete;
  ~MemorySendStream() override;

  asio::awaitable<io::Result<void>> send_bytes(Bytes data) override;
  asio::awaitable<io::Result<void>> finish() override;
  asio::awaitable<io::Result<void>> reset(ApplicationErrorCode code) override;
  asio::awaitable<io::Result<std::optional<ApplicationErrorCode>>> stopped() override;

private:
  std::shared_ptr<detail::MemoryPipe> pipe_;
};

class MemoryRecvStream final : public RecvStream {
public:
  explicit MemoryRecvStream(std::shared_ptr<detail::MemoryPipe> pipe) : pipe_(std::move(pipe)) {}
  MemoryRecvStream(const MemoryRecvStream&) = delete;
  MemoryRecvStream& operator=(const MemoryRecvStream&) = delete;
  ~MemoryRecvStream() override;

  asio::awaitable<io::Result<size_t>> read(std::span<uint8_t> buffer) override;
  asio::awaitable<io::Result<void>> stop(ApplicationErrorCode code) override;

private:
  std::shared_ptr<detail::MemoryPipe> pipe_;
};

// The two ends of one bidirectional stream: what `first.send` writes `second.recv` reads, and
// what `second.send` writes `first.recv` reads. `window` bytes per direction.
std::pair<StreamPair, StreamPair> memory_stream_pair(const asio::any_io_executor& executor,
                                                     size_t window = kMemoryStreamWindow);

// One end of a connection in memory. Either end opens streams; the other end accepts them in
// order. Cheap to share; the end is closed when its last handle is dropped or by `close`.
class MemoryConnection final : public GetStreamPair {
public:
  MemoryConnection(std::shared_ptr<detail::MemoryLink> link, int side) : link_(std::move(link)), side_(side) {}
  MemoryConnection(const MemoryConnection&) = delete;
  MemoryConnection& operator=(const MemoryConnection&) = delete;
  ~MemoryConnection() override;

  // A new stream whose other halves wait in the peer's accept queue. NotConnected once either
  // end is closed.
  asio::awaitable<io::Result<StreamPair>> open_stream_pair() override;
  // The next stream the peer opened, in opening order; nullopt once the peer's end is closed and
  // every stream it opened was accepted, or once this end is closed.
  asio::awaitable<std::optional<StreamPair>> accept_stream_pair();
  // Closes this end: no more streams open or are accepted on either end. Streams already open
  // keep working. Idempotent.
  void close();
  // Streams this end opened so far.
  uint64_t streams_opened() const;

private:
  std::shared_ptr<detail::MemoryLink> link_;
  int side_;  // 0 or 1
};

// The two ends of a connection in memory, streams with `window` bytes per direction.
std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> memory_connection_pair(
    const asio::any_io_executor& executor, size_t window = kMemoryStreamWindow);

}  // namespace kivo::blobs
