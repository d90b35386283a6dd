#pragma once
// The two halves of a bidirectional stream as the blob code sees them. The blob protocol, the
// fetch state machine, the verified-stream decoder and the store's import of pushed data touch
// QUIC streams only through these interfaces; the QUIC layer (and the in-memory pair in
// util/stream/memory.hpp) implement them.
//
// Errors are `io::Error`s. What the implementations agree on:
// - an end of stream before the first byte of an exact read is kind UnexpectedEof, an end inside
//   it kind InvalidData, both without a message; the decoder and the fetch state machine tell a
//   missing blob ("not found") from a damaged one by this difference;
// - stopping or resetting a half that is already closed is kind NotConnected;
// - an operation cancelled by its caller (Asio per-operation cancellation) is kind Interrupted;
// - a reset by the peer, a stop by the peer and a lost connection are the implementation's own
//   kinds (the QUIC layer's: ConnectionReset, BrokenPipe, ConnectionReset or TimedOut).
//
// A half is used by one task at a time; each operation takes it exclusively until it completes.
// Nothing here retries; after a failed exact read the position is unspecified and callers stop
// using the stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blobs/src/util/compact.hpp"

namespace kivo::blobs {

namespace asio = boost::asio;

// The unsigned code that QUIC carries with a stop or a reset (at most 2^62 - 1). The protocol's
// callers choose the values.
using ApplicationErrorCode = uint64_t;

class RecvStream {
public:
  virtual ~RecvStream() = default;

  // Up to `buffer.size()` bytes into `buffer`, waiting for at least one; 0 at the end of the
  // stream (for a non-empty buffer). `buffer` must stay valid until the read completes.
  virtual asio::awaitable<io::Result<size_t>> read(std::span<uint8_t> buffer) = 0;
  // Asks the peer to stop sending, with `code`; data not read yet is dropped. NotConnected when
  // the stream was already stopped, read to its end, or reset by the peer and that was seen.
  virtual asio::awaitable<io::Result<void>> stop(ApplicationErrorCode code) = 0;

  // `n` bytes, or fewer (possibly none) when the stream ends first. The buffer grows as bytes
  // arrive, so a large `n` from a peer allocates nothing up front. Only read failures fail.
  virtual asio::awaitable<io::Result<Bytes>> recv_bytes(size_t n);
  // Fills all of `buffer`: an end before the first byte is UnexpectedEof, an end after some
  // bytes InvalidData (both without a message).
  virtual asio::awaitable<io::Result<void>> recv_exact(std::span<uint8_t> buffer);
  // Exactly `n` bytes, failing as `recv_exact` does. `n` must be one the caller trusts (the
  // decoder's leaf sizes are at most 16 KiB).
  virtual asio::awaitable<io::Result<Bytes>> recv_bytes_exact(size_t n);
};

class SendStream {
public:
  virtual ~SendStream() = default;

  // Writes all of `data` (sharing its storage), waiting while the stream's window is full.
  // Completes once everything is accepted, not when it has arrived.
  virtual asio::awaitable<io::Result<void>> send_bytes(Bytes data) = 0;
  // Ends the stream after what was written; the peer reads the end after the last byte.
  // NotConnected when it was finished or reset already.
  virtual asio::awaitable<io::Result<void>> finish() = 0;
  // Abandons the stream with `code`: the peer's reads fail. NotConnected when the stream is
  // already closed (finished and taken by the peer, or reset).
  virtual asio::awaitable<io::Result<void>> reset(ApplicationErrorCode code) = 0;
  // Waits until the peer stops reading: its stop code, or nullopt once the stream has ended
  // without a stop (finished and everything taken, or reset by this side). The serving side ends
  // an observation when this completes. Fails when the connection is lost.
  virtual asio::awaitable<io::Result<std::optional<ApplicationErrorCode>>> stopped() = 0;
};

// Both halves of one bidirectional stream, each with a single owner.
struct StreamPair {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// A connection of the blob protocol as the requester sees it: it can open bidirectional
// streams. Implementations are cheap handles; a failure to open is the connection's error as an
// I/O error (the connection was closed or lost).
class GetStreamPair {
public:
  virtual ~GetStreamPair() = default;
  virtual asio::awaitable<io::Result<StreamPair>> open_stream_pair() = 0;
};

// ---- whole messages ----

// The error of a message that does not decode: kind InvalidData carrying the decoder's error.
io::Error invalid_message(CompactError error);

// Success when the stream has ended; InvalidData "unexpected data" when one more byte arrives
// (that byte is consumed); any other failure unchanged.
asio::awaitable<io::Result<void>> expect_eof(RecvStream& stream);

// The rest of the stream, at most `max_size` bytes; a sender that sends more fails with
// "unexpected data". The bytes of `read_to_end_as` before decoding.
asio::awaitable<io::Result<Bytes>> read_to_end_bytes(RecvStream& stream, size_t max_size);

// The body of a length-prefixed frame: a varint length read byte by byte (an end before the
// first byte is UnexpectedEof; InvalidData "Varint is too large for u64" for a varint longer
// than 10 bytes or whose tenth byte holds more than the 64th bit), "length prefix too large"
// above `max_size`, then that many bytes (fewer when the stream ends first).
asio::awaitable<io::Result<Bytes>> read_length_prefixed_bytes(RecvStream& stream, size_t max_size);

// The message decoded from the rest of the stream (at most `max_size` bytes, then the end).
// Bytes after the message are ignored.
template <class T>
asio::awaitable<io::Result<T>> read_to_end_as(RecvStream& stream, size_t max_size) {
  auto bytes = co_await read_to_end_bytes(stream, max_size);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto value = compact::decode<T>(bytes->span());
  if (!value) co_return std::unexpected(invalid_message(std::move(value.error())));
  co_return std::move(*value);
}

// The message decoded from a length-prefixed frame of at most `max_size` bytes.
template <class T>
asio::awaitable<io::Result<T>> read_length_prefixed(RecvStream& stream, size_t max_size) {
  auto bytes = co_await read_length_prefixed_bytes(stream, max_size);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto value = compact::decode<T>(bytes->span());
  if (!value) co_return std::unexpected(invalid_message(std::move(value.error())));
  co_return std::move(*value);
}

// ---- the decoder's reader ----

// The exact reader that the verified-stream decoder reads through (tree::ExactReader): owns the
// receive half or borrows one that outlives it.
class RecvStreamReader {
public:
  static RecvStreamReader owned(std::unique_ptr<RecvStream> stream) {
    RecvStreamReader r;
    r.stream_ = stream.get();
    r.owned_ = std::move(stream);
    return r;
  }
  static RecvStreamReader borrowed(RecvStream& stream) {
    RecvStreamReader r;
    r.stream_ = &stream;
    return r;
  }

  // `RecvStream::recv_bytes` and `RecvStream::recv_bytes_exact` of the wrapped stream.
  asio::awaitable<io::Result<Bytes>> read_bytes(size_t n) { return stream_->recv_bytes(n); }
  asio::awaitable<io::Result<Bytes>> read_bytes_exact(size_t n) { return stream_->recv_bytes_exact(n); }

  RecvStream& stream() { return *stream_; }
  // The owned stream (empty when borrowed).
  std::unique_ptr<RecvStream> into_owned() && { return std::move(owned_); }

private:
  RecvStreamReader() = default;
  std::unique_ptr<RecvStream> owned_;
  RecvStream* stream_ = nullptr;  // never null; points into owned_ when owned
};

}  // namespace kivo::blobs
