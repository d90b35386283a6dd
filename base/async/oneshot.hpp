#pragma once
// One-shot channel: carries exactly one value from one task to another, typically a reply.
//
//   auto [tx, rx] = kivo::oneshot::channel<BlobStatus>();
//   send_request(Request{..., std::move(tx)});
//   std::expected<BlobStatus, kivo::oneshot::RecvError> status = co_await rx.recv();
//
// - `send` delivers the value and uses the sender up; it fails, handing the value back, when the
//   receiver is gone or closed.
// - A sender dropped without sending makes the receiver's wait end with RecvError, never hang.
// - Both ends may live on different threads. For "no value" replies use std::monostate.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/async/detail/wait.hpp"
#include "base/error.hpp"

namespace kivo::oneshot {

// The sender went away without sending, or the value was already taken.
class RecvError final : public ErrorValue {
public:
  std::string message() const override { return "the sender was dropped without sending a value"; }
};

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T> struct Shared {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;    // false once the sender sent or was dropped
  bool receiver_open = true;   // false once the receiver closed or was dropped
  bool taken = false;          // the receiver took the value
  kivo::detail::WaitList receiver_waiters;
  kivo::detail::WaitList closed_waiters;
};

}  // namespace detail

template <class T> class Receiver;

template <class T> class Sender {
public:
  Sender() = default;
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False once sent (or moved from).
  explicit operator bool() const noexcept { return static_cast<bool>(shared_); }

  // Delivers `value` to the receiver. Returns the value back when the receiver is gone or closed,
  // or when this sender was already used.
  std::expected<void, T> send(T value) {
    auto shared = std::move(shared_);
    if (!shared) return std::unexpected(std::move(value));
    std::lock_guard lock(shared->mutex);
    shared->sender_alive = false;
    if (!shared->receiver_open) return std::unexpected(std::move(value));
    shared->value.emplace(std::move(value));
    shared->receiver_waiters.wake_all();
    return {};
  }

  // Whether the receiver is gone or closed (a send would fail).
  bool is_closed() const {
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return !shared_->receiver_open;
  }

  // A select branch that is ready (with std::monostate) once the receiver is gone or closed.
  class Closed {
  public:
    using select_type = std::monostate;
    std::optional<select_type> select_poll() {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_open) return select_type();
      return std::nullopt;
    }
    bool select_register(kivo::detail::WaitNode& n, const Executor&) {
      std::lock_guard lock(shared_->mutex);
      if (!shared_->receiver_open) return true;
      shared_->closed_waiters.push(n);
      return false;
    }
    void select_unregister(kivo::detail::WaitNode& n) {
      std::lock_guard lock(shared_->mutex);
      shared_->closed_waiters.remove(n);
    }

  private:
    friend class Sender;
    explicit Closed(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}
    std::shared_ptr<detail::Shared<T>> shared_;
  };
  // Only while the sender is unused.
  Closed closed_branch() const { return Closed(shared_); }

  // Completes once the receiver is gone or closed; lets a producer stop work nobody waits for.
  asio::awaitable<void> closed() const {
    if (!shared_) co_return;
    Closed branch = closed_branch();
    co_await kivo::detail::wait_one(branch);
  }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}

  void release() {
    if (!shared_) return;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->sender_alive = false;
      shared_->receiver_waiters.wake_all();
    }
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T> class Receiver {
public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      shared_ = std::move(o.shared_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The value once sent; RecvError when the sender went away without sending (or the value was
  // taken before). Cancel-safe.
  asio::awaitable<std::expected<T, RecvError>> recv() { return kivo::detail::wait_one(*this); }

  std::expected<T, TryRecvError> try_recv() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value) return take();
    if (!shared_->sender_alive || shared_->taken) return std::unexpected(TryRecvError::Closed);
    return std::unexpected(TryRecvError::Empty);
  }

  // Makes the sender's send fail from now on; a value sent before stays receivable.
  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_open = false;
    shared_->closed_waiters.wake_all();
  }

  // select branch
  using select_type = std::expected<T, RecvError>;
  std::optional<select_type> select_poll() {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value) return select_type(take());
    if (!shared_->sender_alive || shared_->taken) return select_type(std::unexpected(RecvError()));
    return std::nullopt;
  }
  bool select_register(kivo::detail::WaitNode& n, const Executor&) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->value || !shared_->sender_alive || shared_->taken) return true;
    shared_->receiver_waiters.push(n);
    return false;
  }
  void select_unregister(kivo::detail::WaitNode& n) {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_waiters.remove(n);
  }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> s) : shared_(std::move(s)) {}

  // With the lock held.
  T take() {
    T v = std::move(*shared_->value);
    shared_->value.reset();
    shared_->taken = true;
    return v;
  }

  void release() {
    if (!shared_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(shared_->mutex);
      shared_->receiver_open = false;
      dropped.swap(shared_->value);
      shared_->closed_waiters.wake_all();
    }
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T> std::pair<Sender<T>, Receiver<T>> channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace kivo::oneshot
