/*
 * Implements the sending and receiving halves of a stream as awaitable operations. Each operation
 * wraps its work in an attempt that runs on the connection's strand and returns either a result or
 * nullopt for "not yet". An unfinished attempt is parked in the stream state, as reader, writer or
 * stop_waiter, to be tried again when something changes. Each of those slots holds a single
 * operation, so a second one parked in the same slot replaces the first. Dropping a stream object
 * posts its closing work to the same strand.
 */
#include "net/stream.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/detail/connection_state.hpp"
#include "net/detail/endpoint_state.hpp"

namespace kivo::net {

using detail::ConnectionAnchor;
using detail::OpBase;
using detail::StreamState;

namespace {

template <class T>
io::Result<T> cancelled() {
  return std::unexpected(io::Error(io::ErrorKind::Interrupted));
}

const detail::Strand& strand_of(const std::shared_ptr<ConnectionAnchor>& anchor) {
  return anchor->conn->endpoint().strand;
}

// Moves up to `n` received bytes into `out` and returns their credit to the connection.
size_t take_into(StreamState& s, uint8_t* out, size_t n) {
  // conn may be null while received bytes are still buffered; they can be read, but there is no
  // connection left to give credit to.
  size_t got = s.rx.read(out, n);
  if (got && s.conn) s.conn->consumed(s, got);
  return got;
}

// Runs a read-side attempt `attempt` (returning std::optional<R>) as a parked operation. Not a
// coroutine itself: it returns the operation's awaitable, which owns the attempt.
template <class R, class Attempt>
asio::awaitable<R> run_read(const std::shared_ptr<ConnectionAnchor>& anchor, const std::shared_ptr<StreamState>& s,
                            Attempt attempt) {
  auto park = [s](std::shared_ptr<OpBase> op) { s->reader = std::move(op); };
  return detail::async_attempt<R>(strand_of(anchor), asio::use_awaitable, std::move(attempt), std::move(park),
                                  +[]() -> R { return std::unexpected(io::Error(io::ErrorKind::Interrupted)); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SendStream

SendStream::SendStream(std::shared_ptr<ConnectionAnchor> anchor, std::shared_ptr<StreamState> state)
    : anchor_(std::move(anchor)), state_(std::move(state)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is finished before the new one is taken over. Without the self-check,
    // assigning a stream to itself would finish it.
    release();
    anchor_ = std::move(other.anchor_);
    state_ = std::move(other.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  // Both pointers are null after a move, so destroying a moved-from object does nothing.
  if (!state_ || !anchor_) return;
  // An unfinished stream ends normally: the peer sees the end after the last byte written.
  auto strand = strand_of(anchor_);
  // A destructor cannot wait and may run on any thread, so the work is posted, with the lambda
  // keeping the state and the anchor alive. The strand was copied beforehand because the anchor is
  // moved away here.
  asio::post(strand, [s = std::move(state_), anchor = std::move(anchor_)] {
    // Skips streams already finished through finish(), and those whose sending side has otherwise
    // ended.
    if (s->conn && !s->fin_requested && !s->send_terminated()) s->conn->request_fin(*s);
  });
}

uint64_t SendStream::id() const { return static_cast<uint64_t>(state_->id); }

asio::awaitable<io::Result<void>> SendStream::write(Bytes data) {
  // A copy of the pointer keeps the stream state alive while the operation is parked, even if the
  // SendStream is moved or destroyed meanwhile.
  auto s = state_;
  using R = io::Result<void>;
  // The attempt owns data, and queue_data removes what it accepts, so a retry continues with the
  // rest. With 10 bytes and room for 4, the first attempt queues 4 and parks, and later ones send
  // the other 6. Errors are checked on each attempt, so a write can fail after part of its data
  // was queued.
  auto attempt = [s, data = std::move(data)]() mutable -> std::optional<R> {
    if (auto e = s->send_error()) return std::unexpected(*e);
    if (s->fin_requested) return std::unexpected(StreamError::closed().to_io());
    if (!data.empty()) s->conn->queue_data(*s, data);
    if (data.empty()) return R{};
    // The send window is full: try again when acknowledgements free some of it.
    s->conn->window_waiters.push_back(s);
    return std::nullopt;
  };
  auto park = [s](std::shared_ptr<OpBase> op) { s->writer = std::move(op); };
  co_return co_await detail::async_attempt<R>(strand_of(anchor_), asio::use_awaitable, std::move(attempt),
                                              std::move(park), &cancelled<void>);
}

asio::awaitable<io::Result<void>> SendStream::write(std::span<const uint8_t> data) {
  // The bytes are copied when this coroutine starts, so the caller's memory must last until then
  // but not until the write completes.
  co_return co_await write(Bytes::copy_from(data));
}

asio::awaitable<io::Result<void>> SendStream::finish() {
  auto s = state_;
  using R = io::Result<void>;
  // Gives a result on the first attempt, which is why the park function below is empty. A second
  // finish(), or a write after it, gets the closed error through fin_requested.
  auto attempt = [s]() -> std::optional<R> {
    if (auto e = s->send_error()) return std::unexpected(*e);
    if (s->fin_requested) return std::unexpected(StreamError::closed().to_io());
    s->conn->request_fin(*s);
    return R{};
  };
  co_return co_await detail::async_attempt<R>(strand_of(anchor_), asio::use_awaitable, std::move(attempt),
                                              [](std::shared_ptr<OpBase>) {}, &cancelled<void>);
}

asio::awaitable<io::Result<void>> SendStream::reset(uint64_t code) {
  auto s = state_;
  using R = io::Result<void>;
  auto attempt = [s, code]() -> std::optional<R> {
    // Must be tested before reset_sent: when the peer asked for the stop, the caller's reset
    // counts as done rather than as a use of a closed stream.
    if (s->stopped) return R{};  // already reset by the transport on the peer's request
    if (s->reset_sent || s->lost || s->send_complete()) return std::unexpected(StreamError::closed().to_io());
    s->conn->reset_stream(*s, code);
    return R{};
  };
  co_return co_await detail::async_attempt<R>(strand_of(anchor_), asio::use_awaitable, std::move(attempt),
                                              [](std::shared_ptr<OpBase>) {}, &cancelled<void>);
}

asio::awaitable<io::Result<std::optional<uint64_t>>> SendStream::stopped() {
  auto s = state_;
  using R = io::Result<std::optional<uint64_t>>;
  auto attempt = [s]() -> std::optional<R> {
    // Being stopped is not enough on its own, since the peer's code may not be known yet. Once the
    // stream is closed no code is waited for, and a missing one is reported as 0.
    if (s->stopped && (s->stop_code || s->closed)) return R(s->stop_code.value_or(0));
    if (s->reset_sent) return std::unexpected(StreamError::closed().to_io());
    // Tested before the lost connection, so a stream that was completely sent yields nullopt even
    // if the connection failed afterwards.
    if (s->send_complete()) return R(std::nullopt);
    if (s->lost) return std::unexpected(StreamError::lost(*s->lost).to_io());
    return std::nullopt;
  };
  auto park = [s](std::shared_ptr<OpBase> op) { s->stop_waiter = std::move(op); };
  co_return co_await detail::async_attempt<R>(strand_of(anchor_), asio::use_awaitable, std::move(attempt),
                                              std::move(park), &cancelled<std::optional<uint64_t>>);
}

// ---------------------------------------------------------------------------------------------
// RecvStream

RecvStream::RecvStream(std::shared_ptr<ConnectionAnchor> anchor, std::shared_ptr<StreamState> state)
    : anchor_(std::move(anchor)), state_(std::move(state)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    anchor_ = std::move(other.anchor_);
    state_ = std::move(other.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_ || !anchor_) return;
  auto strand = strand_of(anchor_);
  asio::post(strand, [s = std::move(state_), anchor = std::move(anchor_)] {
    // Without a connection there is no credit to return and no peer to tell; a receiving side that
    // has ended needs nothing either.
    if (!s->conn || s->recv_ended()) return;
    if (s->rx_fin) {
      // Everything arrived but was not read: only the connection's credit needs returning.
      s->conn->consumed(*s, s->rx.size());
      // Cleared only after the line above has used its size.
      s->rx.clear();
    } else {
      // The peer may still be sending, so it is asked to stop instead of filling a buffer that
      // nobody reads.
      s->conn->stop_stream(*s, 0);
    }
  });
}

uint64_t RecvStream::id() const { return static_cast<uint64_t>(state_->id); }

asio::awaitable<io::Result<size_t>> RecvStream::read(std::span<uint8_t> buffer) {
  auto s = state_;
  using R = io::Result<size_t>;
  // The attempt keeps the span, so the caller's buffer must stay valid until the read completes.
  auto attempt = [s, buffer]() -> std::optional<R> {
    if (buffer.empty()) return R(0);
    // Buffered bytes go out before any error or end is reported, so data that arrived ahead of a
    // failure is not lost. For a buffer that is not empty, a result of 0 therefore means the end
    // of the stream.
    if (!s->rx.empty()) return R(take_into(*s, buffer.data(), buffer.size()));
    if (auto e = s->recv_error()) return std::unexpected(*e);
    if (s->rx_fin) return R(0);
    return std::nullopt;
  };
  co_return co_await run_read<R>(anchor_, s, std::move(attempt));
}

asio::awaitable<io::Result<std::optional<Bytes>>> RecvStream::read_chunk(size_t max) {
  auto s = state_;
  using R = io::Result<std::optional<Bytes>>;
  auto attempt = [s, max]() -> std::optional<R> {
    // An empty chunk answers a request for nothing, while nullopt is kept for the end of the
    // stream.
    if (max == 0) return R(Bytes());
    if (!s->rx.empty()) {
      Bytes b = s->rx.take(max);
      if (s->conn) s->conn->consumed(*s, b.size());
      return R(std::move(b));
    }
    if (auto e = s->recv_error()) return std::unexpected(*e);
    if (s->rx_fin) return R(std::nullopt);
    return std::nullopt;
  };
  co_return co_await run_read<R>(anchor_, s, std::move(attempt));
}

asio::awaitable<io::Result<void>> RecvStream::read_exact(std::span<uint8_t> buffer) {
  auto s = state_;
  using R = io::Result<void>;
  // filled lives in the attempt and survives parking. For an 8-byte buffer with 5 bytes available,
  // the first attempt takes 5 and parks, and the next continues at offset 5. Bytes taken before an
  // error are not put back.
  auto attempt = [s, buffer, filled = size_t(0)]() mutable -> std::optional<R> {
    if (filled < buffer.size() && !s->rx.empty()) filled += take_into(*s, buffer.data() + filled, buffer.size() - filled);
    // Tested before the error and the end, so a read completed by the very last bytes succeeds, as
    // does a read of zero bytes.
    if (filled == buffer.size()) return R{};
    if (auto e = s->recv_error()) return std::unexpected(*e);
    if (s->rx_fin) {
      // The difference matters to the protocol: an end at a message boundary is "nothing
      // there", an end inside a message is damage.
      return std::unexpected(io::Error(filled == 0 ? io::ErrorKind::UnexpectedEof : io::ErrorKind::InvalidData));
    }
    return std::nullopt;
  };
  co_return co_await run_read<R>(anchor_, s, std::move(attempt));
}

asio::awaitable<io::Result<Bytes>> RecvStream::read_bytes_exact(size_t n) {
  std::vector<uint8_t> buf(n);
  // Fails just as read_exact does: UnexpectedEof if the stream ends before the first byte,
  // InvalidData if it ends partway.
  auto r = co_await read_exact(buf);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Bytes(std::move(buf));
}

asio::awaitable<io::Result<Bytes>> RecvStream::read_bytes(size_t n) {
  auto s = state_;
  // Shared by the attempt, which fills it, and this coroutine, which trims it afterwards.
  auto buf = std::make_shared<std::vector<uint8_t>>(n);
  using R = io::Result<size_t>;
  auto attempt = [s, buf, filled = size_t(0)]() mutable -> std::optional<R> {
    if (filled < buf->size() && !s->rx.empty()) filled += take_into(*s, buf->data() + filled, buf->size() - filled);
    if (filled == buf->size()) return R(filled);
    if (auto e = s->recv_error()) return std::unexpected(*e);
    // Unlike in read_exact, an early end is a success: asking for 8 bytes when 5 are left returns
    // those 5, and an empty result means that nothing was left.
    if (s->rx_fin) return R(filled);
    return std::nullopt;
  };
  auto r = co_await run_read<R>(anchor_, s, std::move(attempt));
  if (!r) co_return std::unexpected(std::move(r.error()));
  buf->resize(*r);
  co_return Bytes(std::move(*buf));
}

asio::awaitable<io::Result<Bytes>> RecvStream::read_to_end(size_t max) {
  auto s = state_;
  auto buf = std::make_shared<std::vector<uint8_t>>();
  using R = io::Result<void>;
  auto attempt = [s, buf, max]() mutable -> std::optional<R> {
    while (!s->rx.empty()) {
      // With max 10, 8 bytes collected and 5 waiting, room is 3; the buffer grows to 11 and the
      // read fails without taking the rest. At exactly 10 bytes the loop goes on, because only a
      // further byte or the end settles the matter.
      size_t room = max + 1 - buf->size();  // one byte past the limit tells "too long"
      size_t old = buf->size();
      // Grows by no more than what is buffered, so take_into fills the new part completely and its
      // count need not be checked.
      buf->resize(old + std::min(room, s->rx.size()));
      take_into(*s, buf->data() + old, buf->size() - old);
      if (buf->size() > max)
        return std::unexpected(io::Error(io::ErrorKind::InvalidData, fmt::format("stream is longer than {} bytes", max)));
    }
    if (auto e = s->recv_error()) return std::unexpected(*e);
    if (s->rx_fin) return R{};
    return std::nullopt;
  };
  auto r = co_await run_read<R>(anchor_, s, std::move(attempt));
  io::Result<Bytes> out = r ? io::Result<Bytes>(Bytes(std::move(*buf))) : std::unexpected(std::move(r.error()));
  co_return out;
}

asio::awaitable<io::Result<void>> RecvStream::stop(uint64_t code) {
  auto s = state_;
  using R = io::Result<void>;
  auto attempt = [s, code]() -> std::optional<R> {
    // Only a receiving side still open on a live connection can be stopped; otherwise the caller
    // gets the closed error and the peer is told nothing.
    if (s->recv_ended() || !s->conn) return std::unexpected(StreamError::closed().to_io());
    s->conn->stop_stream(*s, code);
    return R{};
  };
  co_return co_await detail::async_attempt<R>(strand_of(anchor_), asio::use_awaitable, std::move(attempt),
                                              [](std::shared_ptr<OpBase>) {}, &cancelled<void>);
}

}  // namespace kivo::net
