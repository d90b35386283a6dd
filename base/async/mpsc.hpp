#pragma once
// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = kivo::mpsc::channel<Command>(100);
//   if (auto r = co_await tx.send(cmd); !r) { /* receiver gone: r.error().value is the command */ }
//   while (std::optional<Command> cmd = co_await rx.recv()) handle(std::move(*cmd));
//
// - `send` waits while the channel is full and fails, handing the value back, once the receiver
//   is gone or closed. `try_send` never waits: Full or Closed, with the value back.
//   `try_send_unwoken` queues like `try_send` but lets a waiting receiver sleep on until the
//   next message (or the end) wakes it.
// - `recv` returns the messages in order and nullopt once every sender is gone (or the receiver
//   closed the channel) and the buffer is empty.
// - Senders are cheap handles: copy one to get another; the last one dropped closes the channel.
//   Dropping the receiver drops the buffered messages (outside the lock) and fails every send.
// - Every handle may be used from any thread; wake-ups cross threads. Only waking a waiting task
//   costs much (a post to its strand, and a thread switch when it runs elsewhere): measured here,
//   capacity 1 (every message wakes the receiver) moves about 750k messages/s between tasks on one
//   thread and 70k/s between threads; capacity 100 moves 8-12M/s on one thread and 0.8-1.9M/s
//   across 4 workers, since a busy receiver then takes queued messages without waiting. So give
//   hot channels room, and batch per-packet items into fewer messages.
// - A full channel makes senders wait in arrival order; `try_send` may overtake them.
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/async/detail/wait.hpp"

namespace kivo::mpsc {

// The receiver is gone or closed; `value` is the message that could not be sent.
template <class T> struct SendError {
  T value;
};

enum class TrySendErrorKind { Full, Closed };

template <class T> struct TrySendError {
  TrySendErrorKind kind;
  T value;
  bool is_full() const noexcept { return kind == TrySendErrorKind::Full; }
  bool is_closed() const noexcept { return kind == TrySendErrorKind::Closed; }
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

template <class T> struct Chan {
  explicit Chan(size_t cap) : capacity(cap) {}

  std::mutex mutex;
  std::deque<T> buffer;  // at most `capacity` messages
  const size_t capacity;
  size_t senders = 1;            // live Sender handles
  bool closed = false;           // receiver dropped or closed: sends fail
  kivo::detail::WaitList recv_waiters;    // the receiver, waiting for a message or the end
  kivo::detail::WaitList send_waiters;    // senders waiting for room
  kivo::detail::WaitList closed_waiters;  // senders waiting for the receiver to go

  bool finished() const { return buffer.empty() && (closed || senders == 0); }
};

}  // namespace detail

template <class T> class Receiver;
template <class T> class WeakSender;

template <class T> class Sender {
public:
  Sender() = default;
  Sender(const Sender& o) : chan_(o.chan_) {
    if (chan_) {
      std::lock_guard lock(chan_->mutex);
      ++chan_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      chan_ = std::move(o.chan_);
    }
    return *this;
  }
  ~Sender() { release(); }

  explicit operator bool() const noexcept { return static_cast<bool>(chan_); }

  // Waits for room and queues `value`. Fails with the value when the receiver is gone or closed
  // (also while waiting). Aborting the waiting task drops `value` and queues nothing.
  asio::awaitable<std::expected<void, SendError<T>>> send(T value);

  // Queues `value` if there is room now.
  std::expected<void, TrySendError<T>> try_send(T value) { return try_push(std::move(value), true); }

  // `try_send` that leaves a waiting receiver asleep: it finds the value with the next message
  // that wakes it, or when the channel ends. For items that a further message always follows
  // soon, so that the receiver, often on another thread, wakes once for all of them.
  std::expected<void, TrySendError<T>> try_send_unwoken(T value) { return try_push(std::move(value), false); }

  // Whether the receiver is gone or closed.
  bool is_closed() const {
    if (!chan_) return true;
    std::lock_guard lock(chan_->mutex);
    return chan_->closed;
  }

  // A select branch that is ready (with std::monostate) once the receiver is gone or closed.
  class Closed {
  public:
    using select_type = std::monostate;
    std::optional<select_type> select_poll() {
      std::lock_guard lock(chan_->mutex);
      if (chan_->closed) return select_type();
      return std::nullopt;
    }
    bool select_register(kivo::detail::WaitNode& n, const Executor&) {
      std::lock_guard lock(chan_->mutex);
      if (chan_->closed) return true;
      chan_->closed_waiters.push(n);
      return false;
    }
    void select_unregister(kivo::detail::WaitNode& n) {
      std::lock_guard lock(chan_->mutex);
      chan_->closed_waiters.remove(n);
    }

  private:
    friend class Sender;
    explicit Closed(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
    std::shared_ptr<detail::Chan<T>> chan_;
  };
  Closed closed_branch() const { return Closed(chan_); }

  // Completes once the receiver is gone or closed.
  asio::awaitable<void> closed() const {
    if (!chan_) co_return;
    Closed branch = closed_branch();
    co_await kivo::detail::wait_one(branch);
  }

  // Free room now, and the channel's capacity.
  size_t capacity() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->capacity - chan_->buffer.size();
  }
  size_t max_capacity() const { return chan_->capacity; }

  // Live senders of this channel, this one included.
  size_t sender_count() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->senders;
  }
  // A sender that does not keep the channel open, for telling from elsewhere whether any real
  // sender is left (`upgrade` fails once they are all gone).
  WeakSender<T> weak_sender() const { return WeakSender<T>(chan_); }
  bool same_channel(const Sender& o) const noexcept { return chan_ == o.chan_; }

  // A handle that does not count as a sender: the receiver still sees the end once every
  // `Sender` is gone.
  WeakSender<T> downgrade() const;

private:
  friend class WeakSender<T>;
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Sender(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}

  // Unregisters a waiting send. A wake-up that this sender got but did not use (it was aborted,
  // or found the channel closed) goes on to the next waiting sender, so no free slot goes unseen.
  struct SendWait {
    detail::Chan<T>& chan;
    kivo::detail::WaitNode& node;
    bool& used;
    ~SendWait() {
      std::lock_guard lock(chan.mutex);
      chan.send_waiters.remove(node);
      if (node.woken && !used && chan.buffer.size() < chan.capacity) chan.send_waiters.wake_one();
    }
  };

  std::expected<void, TrySendError<T>> try_push(T value, bool wake) {
    if (!chan_) return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
    std::lock_guard lock(chan_->mutex);
    if (chan_->closed)
      return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
    if (chan_->buffer.size() >= chan_->capacity)
      return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
    chan_->buffer.push_back(std::move(value));
    if (wake) chan_->recv_waiters.wake_all();
    return {};
  }

  void release() {
    if (!chan_) return;
    {
      std::lock_guard lock(chan_->mutex);
      if (--chan_->senders == 0) chan_->recv_waiters.wake_all();
    }
    chan_.reset();
  }

  std::shared_ptr<detail::Chan<T>> chan_;
};

// A sender that does not keep the channel open: `upgrade` gives a real `Sender` while at least
// one other sender is alive, none once they are all gone.
template <class T> class WeakSender {
public:
  WeakSender() = default;
  std::optional<Sender<T>> upgrade() const {
    std::shared_ptr<detail::Chan<T>> chan = chan_.lock();
    if (!chan) return std::nullopt;
    {
      std::lock_guard lock(chan->mutex);
      if (chan->senders == 0) return std::nullopt;
      ++chan->senders;
    }
    return Sender<T>(std::move(chan));
  }

private:
  friend class Sender<T>;
  friend class Receiver<T>;
  explicit WeakSender(std::weak_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
  std::weak_ptr<detail::Chan<T>> chan_;
};

template <class T> WeakSender<T> Sender<T>::downgrade() const { return WeakSender<T>(chan_); }

template <class T> class Receiver {
public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      chan_ = std::move(o.chan_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  explicit operator bool() const noexcept { return static_cast<bool>(chan_); }

  // The next message, or nullopt once the channel has ended (see top). Cancel-safe: aborting the
  // waiting task loses no message.
  asio::awaitable<std::optional<T>> recv() { return kivo::detail::wait_one(*this); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(chan_->mutex);
    if (!chan_->buffer.empty()) return pop();
    if (chan_->finished()) return std::unexpected(TryRecvError::Disconnected);
    return std::unexpected(TryRecvError::Empty);
  }

  // Refuses further sends (waiting senders fail); messages already queued can still be received.
  void close() {
    std::lock_guard lock(chan_->mutex);
    chan_->closed = true;
    chan_->send_waiters.wake_all();
    chan_->closed_waiters.wake_all();
    chan_->recv_waiters.wake_all();
  }

  bool is_empty() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->buffer.empty();
  }
  size_t len() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->buffer.size();
  }
  // Closed by close(), or every sender gone.
  bool is_closed() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->closed || chan_->senders == 0;
  }
  size_t sender_count() const {
    std::lock_guard lock(chan_->mutex);
    return chan_->senders;
  }
  // A sender that does not keep the channel open, for telling from elsewhere whether any real
  // sender is left (`upgrade` fails once they are all gone).
  WeakSender<T> weak_sender() const { return WeakSender<T>(chan_); }
  size_t max_capacity() const { return chan_->capacity; }

  // select branch: a message, or nullopt when the channel has ended.
  using select_type = std::optional<T>;
  std::optional<select_type> select_poll() {
    std::lock_guard lock(chan_->mutex);
    if (!chan_->buffer.empty()) return select_type(pop());
    if (chan_->finished()) return select_type(std::nullopt);
    return std::nullopt;
  }
  bool select_register(kivo::detail::WaitNode& n, const Executor&) {
    std::lock_guard lock(chan_->mutex);
    if (!chan_->buffer.empty() || chan_->finished()) return true;
    chan_->recv_waiters.push(n);
    return false;
  }
  void select_unregister(kivo::detail::WaitNode& n) {
    std::lock_guard lock(chan_->mutex);
    chan_->recv_waiters.remove(n);
  }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(size_t capacity);
  explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}

  // With the lock held.
  T pop() {
    T v = std::move(chan_->buffer.front());
    chan_->buffer.pop_front();
    chan_->send_waiters.wake_one();
    return v;
  }

  void release() {
    if (!chan_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(chan_->mutex);
      chan_->closed = true;
      dropped.swap(chan_->buffer);
      chan_->send_waiters.wake_all();
      chan_->closed_waiters.wake_all();
    }
    chan_.reset();
    // `dropped` is destroyed here, outside the lock: messages may own reply channels whose
    // destruction wakes other tasks.
  }

  std::shared_ptr<detail::Chan<T>> chan_;
};

// A new channel holding at most `capacity` (>= 1) queued messages.
template <class T> std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc::channel needs a capacity of at least 1");
  auto chan = std::make_shared<detail::Chan<T>>(capacity);
  return {Sender<T>(chan), Receiver<T>(chan)};
}

template <class T>
asio::awaitable<std::expected<void, SendError<T>>> Sender<T>::send(T value) {
  std::shared_ptr<detail::Chan<T>> chan = chan_;
  if (!chan) co_return std::unexpected(SendError<T>{std::move(value)});
  kivo::detail::WakeSignal signal;
  kivo::detail::WaitNode node;
  node.waker = &signal;
  bool used = false;
  SendWait wait{*chan, node, used};
  for (;;) {
    bool closed = false;
    {
      std::lock_guard lock(chan->mutex);
      if (chan->closed) {
        closed = true;
      } else if (chan->buffer.size() < chan->capacity) {
        chan->buffer.push_back(std::move(value));
        chan->recv_waiters.wake_all();
        used = true;
      } else {
        chan->send_waiters.push(node);
      }
    }
    if (closed) co_return std::unexpected(SendError<T>{std::move(value)});
    if (used) co_return std::expected<void, SendError<T>>();
    co_await signal.wait();
    signal.reset();
  }
}

}  // namespace kivo::mpsc
