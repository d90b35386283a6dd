#pragma once
// Watch cell: one current value behind a reader-writer lock, with a version that every change
// advances; every advance wakes every waiting receiver. Receivers see changes, not every value:
// several changes while a receiver was busy are seen as one.
//
//   auto [state, rx] = kivo::watch::channel<Storage>(Storage::initial());
//   state.send_modify([](Storage& s) { s.size = 42; });   // write lock, version + 1, wake all
//   auto old = state.send_replace(Storage::initial());     // drop `old` after the lock is gone
//   while ((co_await rx.changed()).has_value()) use(*rx.borrow_and_update());
//
// Senders and receivers are cheap handles; copies share the cell. `changed()` fails once every
// sender is gone and the receiver has seen the last version. Any thread may use any handle; the
// `Ref` of a borrow holds the read lock, so never keep one across a co_await.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/async/detail/wait.hpp"
#include "base/error.hpp"

namespace kivo::watch {

// Every sender of the cell is gone.
class ClosedError final : public ErrorValue {
public:
  std::string message() const override { return "the watched value has no senders left"; }
};

namespace detail {

template <class T> struct Cell {
  explicit Cell(T v) : value(std::move(v)) {}

  std::shared_mutex value_lock;  // guards `value`
  T value;
  // Advanced while the write lock on `value` is held, so a reader holding the read lock sees a
  // version that matches the value it reads.
  std::atomic<uint64_t> version{0};

  std::mutex mutex;  // guards the counts and wait lists
  size_t senders = 1;
  size_t receivers = 0;
  kivo::detail::WaitList changed_waiters;
  kivo::detail::WaitList closed_waiters;  // senders waiting for the last receiver to go
};

}  // namespace detail

// A read-locked view of the value. Holds the read lock until destroyed.
template <class T> class Ref {
public:
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }
  // For borrow_and_update: whether the value is newer than what the receiver had seen.
  bool has_changed() const noexcept { return changed_; }

private:
  template <class> friend class Sender;
  template <class> friend class Receiver;
  Ref(std::shared_lock<std::shared_mutex> lock, const T* value, bool changed)
      : lock_(std::move(lock)), value_(value), changed_(changed) {}
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
  bool changed_;
};

template <class T> class Receiver;

template <class T> class Sender {
public:
  Sender(const Sender& o) : cell_(o.cell_) {
    std::lock_guard lock(cell_->mutex);
    ++cell_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(const Sender& o) {
    if (this != &o) *this = Sender(o);
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      release();
      cell_ = std::move(o.cell_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Changes the value under the write lock with `f(T&)`, advances the version and wakes every
  // waiting receiver.
  template <class F> void send_modify(F&& f) {
    std::unique_lock write(cell_->value_lock);
    std::forward<F>(f)(cell_->value);
    publish();
  }

  // Like send_modify, but `f(T&)` returns whether it changed anything; nothing is published (no
  // version advance, no wake-up) when it returns false. Returns what `f` returned.
  template <class F> bool send_if_modified(F&& f) {
    std::unique_lock write(cell_->value_lock);
    if (!std::forward<F>(f)(cell_->value)) return false;
    publish();
    return true;
  }

  // Replaces the value, publishes, and returns the old value, which the caller drops after the
  // write lock is released.
  T send_replace(T value) {
    std::unique_lock write(cell_->value_lock);
    T old = std::exchange(cell_->value, std::move(value));
    publish();
    return old;
  }

  void send(T value) { static_cast<void>(send_replace(std::move(value))); }

  Ref<T> borrow() const {
    std::shared_lock read(cell_->value_lock);
    return Ref<T>(std::move(read), &cell_->value, false);
  }

  // A new receiver that has seen the current version.
  Receiver<T> subscribe() const { return Receiver<T>(cell_); }

  uint64_t version() const noexcept { return cell_->version.load(std::memory_order_acquire); }
  size_t sender_count() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->senders;
  }
  size_t receiver_count() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->receivers;
  }

  // Completes once no receiver is left.
  asio::awaitable<void> closed() const {
    auto cell = cell_;
    co_await kivo::detail::wait_until(cell->mutex, cell->closed_waiters, NoReceivers{cell.get()});
  }

private:
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Sender(std::shared_ptr<detail::Cell<T>> cell) : cell_(std::move(cell)) {}

  struct NoReceivers {
    detail::Cell<T>* cell;
    bool operator()() const { return cell->receivers == 0; }
  };

  // With the write lock held.
  void publish() {
    cell_->version.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard lock(cell_->mutex);
    cell_->changed_waiters.wake_all();
  }

  void release() {
    if (!cell_) return;
    {
      std::lock_guard lock(cell_->mutex);
      if (--cell_->senders == 0) cell_->changed_waiters.wake_all();
    }
    cell_.reset();
  }

  std::shared_ptr<detail::Cell<T>> cell_;
};

template <class T> class Receiver {
public:
  Receiver(const Receiver& o) : cell_(o.cell_), seen_(o.seen_) { enroll(); }
  Receiver(Receiver&& o) noexcept : cell_(std::move(o.cell_)), seen_(o.seen_) {}
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      cell_ = std::move(o.cell_);
      seen_ = o.seen_;
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The current value, without marking it seen.
  Ref<T> borrow() const {
    std::shared_lock read(cell_->value_lock);
    uint64_t v = cell_->version.load(std::memory_order_acquire);
    return Ref<T>(std::move(read), &cell_->value, v != seen_);
  }

  // The current value, marking its version seen.
  Ref<T> borrow_and_update() {
    std::shared_lock read(cell_->value_lock);
    uint64_t v = cell_->version.load(std::memory_order_acquire);
    bool changed = v != seen_;
    seen_ = v;
    return Ref<T>(std::move(read), &cell_->value, changed);
  }

  // Whether a version newer than the last one seen exists.
  bool has_changed() const noexcept {
    return cell_->version.load(std::memory_order_acquire) != seen_;
  }
  void mark_unchanged() noexcept { seen_ = cell_->version.load(std::memory_order_acquire); }

  // Waits for a version newer than the last one seen and marks it seen. Fails with ClosedError
  // when every sender is gone and nothing newer is left to see. Cancel-safe.
  asio::awaitable<std::expected<void, ClosedError>> changed() { return kivo::detail::wait_one(*this); }

  // select branch (as changed())
  using select_type = std::expected<void, ClosedError>;
  std::optional<select_type> select_poll() {
    uint64_t v = cell_->version.load(std::memory_order_acquire);
    if (v != seen_) {
      seen_ = v;
      return select_type();
    }
    std::lock_guard lock(cell_->mutex);
    if (cell_->senders == 0) return select_type(std::unexpected(ClosedError()));
    return std::nullopt;
  }
  bool select_register(kivo::detail::WaitNode& n, const Executor&) {
    std::lock_guard lock(cell_->mutex);
    if (cell_->version.load(std::memory_order_acquire) != seen_ || cell_->senders == 0) return true;
    cell_->changed_waiters.push(n);
    return false;
  }
  void select_unregister(kivo::detail::WaitNode& n) {
    std::lock_guard lock(cell_->mutex);
    cell_->changed_waiters.remove(n);
  }

private:
  template <class> friend class Sender;
  template <class U> friend std::pair<Sender<U>, Receiver<U>> channel(U initial);
  explicit Receiver(std::shared_ptr<detail::Cell<T>> cell)
      : cell_(std::move(cell)), seen_(cell_->version.load(std::memory_order_acquire)) {
    enroll();
  }

  void enroll() {
    std::lock_guard lock(cell_->mutex);
    ++cell_->receivers;
  }
  void release() {
    if (!cell_) return;
    {
      std::lock_guard lock(cell_->mutex);
      if (--cell_->receivers == 0) cell_->closed_waiters.wake_all();
    }
    cell_.reset();
  }

  std::shared_ptr<detail::Cell<T>> cell_;
  uint64_t seen_ = 0;
};

// A new cell holding `initial` at version 0, with one sender and one receiver.
template <class T> std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto cell = std::make_shared<detail::Cell<T>>(std::move(initial));
  return {Sender<T>(cell), Receiver<T>(cell)};
}

}  // namespace kivo::watch
