#include "base/async/sleep.hpp"

namespace kivo {

asio::awaitable<void> sleep(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

// The timer behind a Sleep. The asio timer is touched only by the task that waits; the wait
// list and the generation are guarded by `mutex`, since the expiry runs as a handler of its own.
struct Sleep::Timer : std::enable_shared_from_this<Sleep::Timer> {
  explicit Timer(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  std::mutex mutex;
  detail::WaitList waiters;
  // Counts arm() calls; an expiry of an earlier arming (cancelled or superseded) is ignored.
  uint64_t generation = 0;
  bool armed = false;

  void arm(Clock::time_point deadline) {
    uint64_t gen;
    {
      std::lock_guard lock(mutex);
      gen = ++generation;
      armed = true;
    }
    timer.expires_at(deadline);
    timer.async_wait([self = shared_from_this(), gen](const boost::system::error_code&) {
      std::lock_guard lock(self->mutex);
      if (self->generation != gen) return;
      self->armed = false;
      self->waiters.wake_all();
    });
  }
};

asio::awaitable<void> Sleep::wait() {
  co_await detail::wait_one(*this);
}

Sleep& Sleep::operator=(Sleep&& o) noexcept {
  if (this != &o) {
    if (timer_) timer_->timer.cancel();
    deadline_ = o.deadline_;
    timer_ = std::move(o.timer_);
  }
  return *this;
}

Sleep::~Sleep() {
  if (timer_) timer_->timer.cancel();
}

void Sleep::reset(Clock::time_point deadline) {
  deadline_ = deadline;
  if (!timer_) return;
  bool armed;
  {
    std::lock_guard lock(timer_->mutex);
    armed = timer_->armed;
  }
  if (armed) timer_->arm(deadline_);  // a waiter is registered: follow the new deadline
}

bool Sleep::select_register(detail::WaitNode& n, const Executor& ex) {
  if (is_elapsed()) return true;
  if (!timer_) timer_ = std::make_shared<Timer>(ex);
  bool armed;
  {
    std::lock_guard lock(timer_->mutex);
    timer_->waiters.push(n);
    armed = timer_->armed;
  }
  if (!armed) timer_->arm(deadline_);
  return false;
}

void Sleep::select_unregister(detail::WaitNode& n) {
  std::lock_guard lock(timer_->mutex);
  timer_->waiters.remove(n);
}

}  // namespace kivo
