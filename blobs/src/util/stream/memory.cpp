#include "blobs/src/util/stream/memory.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace kivo::blobs {

namespace detail {

namespace {

// A timer that never expires, used as a condition variable: waiters wait on it, `cancel` wakes
// them all. Single-threaded, so no wake-up can be missed between a check and the wait.
class Changed {
public:
  explicit Changed(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  void notify() { timer_.cancel(); }
  // False when the caller's operation was cancelled (before or during the wait).
  asio::awaitable<bool> wait() {
    // Checked first: awaiting an operation after a cancellation would throw.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return false;
    auto [ignored] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ignored;
    bool cancelled = state.cancelled() != asio::cancellation_type::none;
    co_return !cancelled;
  }

private:
  asio::steady_timer timer_;
};

io::Error cancelled() { return io::Error(io::ErrorKind::Interrupted, "operation cancelled"); }

}  // namespace

// One direction of a stream.
struct MemoryPipe {
  MemoryPipe(const asio::any_io_executor& ex, size_t window) : changed(ex), window(window) {}

  Changed changed;
  const size_t window;
  std::deque<Bytes> chunks;  // written, not read yet; none empty
  size_t buffered = 0;       // bytes in `chunks`, at most `window`
  // Sender side. `send_closed` once finished or reset (or dropped).
  bool finished = false;
  std::optional<ApplicationErrorCode> reset_code;
  bool send_closed = false;
  // Receiver side. `stop_code` once stopped or dropped early; `end_seen` once a read returned the
  // end or the reset. After either, the receiver has nothing more to read.
  std::optional<ApplicationErrorCode> stop_code;
  bool end_seen = false;

  void drop_buffer() {
    chunks.clear();
    buffered = 0;
  }
};

// The accept queues of a connection's two ends.
struct MemoryLink {
  MemoryLink(const asio::any_io_executor& ex, size_t window) : changed(ex), executor(ex), window(window) {}

  Changed changed;
  asio::any_io_executor executor;
  const size_t window;
  std::deque<StreamPair> incoming[2];  // streams opened by the other end, for side i to accept
  bool closed[2] = {false, false};
  uint64_t opened[2] = {0, 0};
};

}  // namespace detail

using detail::MemoryPipe;

// ---- send half ----

MemorySendStream::~MemorySendStream() {
  if (!pipe_ || pipe_->send_closed) return;
  pipe_->finished = true;
  pipe_->send_closed = true;
  pipe_->changed.notify();
}

asio::awaitable<io::Result<void>> MemorySendStream::send_bytes(Bytes data) {
  MemoryPipe& p = *pipe_;
  if (p.send_closed) co_return io::fail(io::ErrorKind::NotConnected, "sending on a closed stream");
  while (!data.empty()) {
    if (p.stop_code)
      co_return io::fail(io::ErrorKind::BrokenPipe, fmt::format("sending stopped by peer: error {}", *p.stop_code));
    if (p.send_closed) co_return io::fail(io::ErrorKind::NotConnected, "sending on a closed stream");
    if (p.buffered < p.window) {
      Bytes piece = data.split_to(p.window - p.buffered);
      p.buffered += piece.size();
      p.chunks.push_back(std::move(piece));
      p.changed.notify();
      continue;
    }
    if (!co_await p.changed.wait()) co_return std::unexpected(detail::cancelled());
  }
  co_return io::Result<void>{};
}

asio::awaitable<io::Result<void>> MemorySendStream::finish() {
  MemoryPipe& p = *pipe_;
  if (p.send_closed) co_return io::fail(io::ErrorKind::NotConnected, "finishing a closed stream");
  if (p.stop_code)
    co_return io::fail(io::ErrorKind::BrokenPipe, fmt::format("sending stopped by peer: error {}", *p.stop_code));
  p.finished = true;
  p.send_closed = true;
  p.changed.notify();
  co_return io::Result<void>{};
}

asio::awaitable<io::Result<void>> MemorySendStream::reset(ApplicationErrorCode code) {
  MemoryPipe& p = *pipe_;
  // A finished stream can still be reset until the peer has taken all of it.
  if (p.reset_code || (p.finished && p.end_seen))
    co_return io::fail(io::ErrorKind::NotConnected, "resetting a closed stream");
  p.reset_code = code;
  p.send_closed = true;
  p.drop_buffer();
  p.changed.notify();
  co_return io::Result<void>{};
}

asio::awaitable<io::Result<std::optional<ApplicationErrorCode>>> MemorySendStream::stopped() {
  MemoryPipe& p = *pipe_;
  for (;;) {
    if (p.stop_code) co_return std::optional<ApplicationErrorCode>(*p.stop_code);
    if (p.reset_code || (p.finished && p.end_seen)) co_return std::optional<ApplicationErrorCode>();
    if (!co_await p.changed.wait()) co_return std::unexpected(detail::cancelled());
  }
}

// ---- receive half ----

MemoryRecvStream::~MemoryRecvStream() {
  if (!pipe_ || pipe_->stop_code || pipe_->end_seen) return;
  pipe_->stop_code = 0;
  pipe_->drop_buffer();
  pipe_->changed.notify();
}

asio::awaitable<io::Result<size_t>> MemoryRecvStream::read(std::span<uint8_t> buffer) {
  MemoryPipe& p = *pipe_;
  for (;;) {
    if (p.stop_code) co_return io::fail(io::ErrorKind::NotConnected, "reading a stopped stream");
    if (p.reset_code) {
      p.end_seen = true;
      co_return io::fail(io::ErrorKind::ConnectionReset, fmt::format("stream reset by peer: error {}", *p.reset_code));
    }
    if (buffer.empty()) co_return size_t{0};
    if (p.buffered > 0) {
      size_t n = 0;
      while (n < buffer.size() && !p.chunks.empty()) {
        Bytes& front = p.chunks.front();
        size_t take = std::min(buffer.size() - n, front.size());
        std::memcpy(buffer.data() + n, front.data(), take);
        n += take;
        front = front.slice_from(take);
        if (front.empty()) p.chunks.pop_front();
      }
      p.buffered -= n;
      p.changed.notify();
      co_return n;
    }
    if (p.finished) {
      p.end_seen = true;
      p.changed.notify();
      co_return size_t{0};
    }
    if (!co_await p.changed.wait()) co_return std::unexpected(detail::cancelled());
  }
}

asio::awaitable<io::Result<void>> MemoryRecvStream::stop(ApplicationErrorCode code) {
  MemoryPipe& p = *pipe_;
  if (p.stop_code || p.end_seen) co_return io::fail(io::ErrorKind::NotConnected, "stopping a closed stream");
  p.stop_code = code;
  p.drop_buffer();
  p.changed.notify();
  co_return io::Result<void>{};
}

std::pair<StreamPair, StreamPair> memory_stream_pair(const asio::any_io_executor& executor, size_t window) {
  auto forward = std::make_shared<MemoryPipe>(executor, window);
  auto backward = std::make_shared<MemoryPipe>(executor, window);
  StreamPair first{std::make_unique<MemorySendStream>(forward), std::make_unique<MemoryRecvStream>(backward)};
  StreamPair second{std::make_unique<MemorySendStream>(backward), std::make_unique<MemoryRecvStream>(forward)};
  return {std::move(first), std::move(second)};
}

// ---- connection ----

MemoryConnection::~MemoryConnection() { close(); }

asio::awaitable<io::Result<StreamPair>> MemoryConnection::open_stream_pair() {
  detail::MemoryLink& link = *link_;
  if (link.closed[0] || link.closed[1]) co_return io::fail(io::ErrorKind::NotConnected, "connection closed");
  auto [mine, theirs] = memory_stream_pair(link.executor, link.window);
  link.incoming[1 - side_].push_back(std::move(theirs));
  ++link.opened[side_];
  link.changed.notify();
  co_return std::move(mine);
}

asio::awaitable<std::optional<StreamPair>> MemoryConnection::accept_stream_pair() {
  detail::MemoryLink& link = *link_;
  for (;;) {
    if (link.closed[side_]) co_return std::nullopt;
    auto& queue = link.incoming[side_];
    if (!queue.empty()) {
      StreamPair pair = std::move(queue.front());
      queue.pop_front();
      co_return std::optional<StreamPair>(std::move(pair));
    }
    if (link.closed[1 - side_]) co_return std::nullopt;
    if (!co_await link.changed.wait()) co_return std::nullopt;
  }
}

void MemoryConnection::close() {
  if (!link_ || link_->closed[side_]) return;
  link_->closed[side_] = true;
  // Streams nobody will accept any more: dropping them ends them for their openers.
  link_->incoming[side_].clear();
  link_->changed.notify();
}

uint64_t MemoryConnection::streams_opened() const { return link_->opened[side_]; }

std::pair<std::shared_ptr<MemoryConnection>, std::shared_ptr<MemoryConnection>> memory_connection_pair(
    const asio::any_io_executor& executor, size_t window) {
  auto link = std::make_shared<detail::MemoryLink>(executor, window);
  return {std::make_shared<MemoryConnection>(link, 0), std::make_shared<MemoryConnection>(link, 1)};
}

}  // namespace kivo::blobs
