#pragma once
// The two halves of a bidirectional QUIC stream. Each half has one owner (move-only) and is
// used by one task at a time; its operations may be awaited from any executor.
//
// Dropping a `SendStream` that was neither finished nor reset finishes it: the peer sees a
// normal end after the last byte written. Dropping a `RecvStream` that was not read to its end
// stops it with code 0 and gives the flow-control credit of its unread bytes back to the
// connection.
//
// Failures are `io::Error`s whose source is a `StreamError` (see net/error.hpp): a reset by the
// peer has kind ConnectionReset, a stop by the peer BrokenPipe, a lost connection
// ConnectionReset (TimedOut for a time-out), an operation on a half this side already closed
// NotConnected. A caller that cancels an operation gets kind Interrupted.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace kivo::net {

namespace asio = boost::asio;

namespace detail {
class StreamState;
struct ConnectionAnchor;
}  // namespace detail

class SendStream {
public:
  SendStream(SendStream&&) noexcept = default;
  SendStream& operator=(SendStream&& other) noexcept;
  ~SendStream();

  // The QUIC stream id.
  uint64_t id() const;

  // Queues all of `data` for sending, sharing its storage (no copy); the storage is kept until
  // the peer has acknowledged it. Waits while the connection's send window is full. Completes
  // when everything is queued, not when it has arrived.
  asio::awaitable<io::Result<void>> write(Bytes data);
  // The same for bytes the caller keeps: they are copied first.
  asio::awaitable<io::Result<void>> write(std::span<const uint8_t> data);
  // Ends the stream after the data written so far. Fails with NotConnected when it was finished
  // or reset already, and with the stop error when the peer stopped it.
  asio::awaitable<io::Result<void>> finish();
  // Abandons the stream with `code`: unsent data is dropped and the peer's reads fail with it.
  // NotConnected when the stream was already finished and acknowledged, or reset.
  asio::awaitable<io::Result<void>> reset(uint64_t code);
  // Waits until the peer stops reading: its stop code, or nullopt once the stream was finished
  // and the peer acknowledged all of it. The peer's code is known once the peer has stopped and
  // the receiving half of this stream (if any) has ended too.
  asio::awaitable<io::Result<std::optional<uint64_t>>> stopped();

private:
  friend class Connection;
  SendStream(std::shared_ptr<detail::ConnectionAnchor> anchor, std::shared_ptr<detail::StreamState> state);
  void release();
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
  std::shared_ptr<detail::StreamState> state_;
};

class RecvStream {
public:
  RecvStream(RecvStream&&) noexcept = default;
  RecvStream& operator=(RecvStream&& other) noexcept;
  ~RecvStream();

  uint64_t id() const;

  // Up to `buffer.size()` bytes, waiting for at least one; 0 at the end of the stream.
  asio::awaitable<io::Result<size_t>> read(std::span<uint8_t> buffer);
  // The next run of received bytes, at most `max` (without copying when a whole received block
  // can be handed over); nullopt at the end of the stream.
  asio::awaitable<io::Result<std::optional<Bytes>>> read_chunk(size_t max);
  // Fills all of `buffer`. An end before the first byte fails with kind UnexpectedEof, an end
  // after some bytes with InvalidData (both without a message); the stream position is then
  // unspecified.
  asio::awaitable<io::Result<void>> read_exact(std::span<uint8_t> buffer);
  // Exactly `n` bytes, failing as `read_exact` does.
  asio::awaitable<io::Result<Bytes>> read_bytes_exact(size_t n);
  // `n` bytes, or fewer (possibly none) when the stream ends first.
  asio::awaitable<io::Result<Bytes>> read_bytes(size_t n);
  // Everything up to the end; fails with InvalidData when there are more than `max` bytes.
  asio::awaitable<io::Result<Bytes>> read_to_end(size_t max);
  // Asks the peer to stop sending, with `code`; data already received is dropped. NotConnected
  // when the stream was already read to its end, reset or stopped.
  asio::awaitable<io::Result<void>> stop(uint64_t code);

private:
  friend class Connection;
  RecvStream(std::shared_ptr<detail::ConnectionAnchor> anchor, std::shared_ptr<detail::StreamState> state);
  void release();
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
  std::shared_ptr<detail::StreamState> state_;
};

// Both halves of one bidirectional stream.
struct BiStream {
  SendStream send;
  RecvStream recv;
};

}  // namespace kivo::net
