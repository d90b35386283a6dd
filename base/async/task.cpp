#include "base/async/task.hpp"

#include <boost/asio/post.hpp>

#include "base/log/log.hpp"

namespace kivo {

std::string JoinError::message() const {
  if (!exception_) return "task was cancelled";
  try {
    std::rethrow_exception(exception_);
  } catch (const std::exception& e) {
    return std::string("task threw: ") + e.what();
  } catch (...) {
    return "task threw a non-standard exception";
  }
}

asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

namespace detail {

void TaskControl::abort() {
  // Seen by the body when it has not started yet: it then ends at once. Emitting into a coroutine
  // that has not run its first step would throw out of co_spawn's own start-up code instead.
  abort_requested_.store(true, std::memory_order_release);
  std::lock_guard lock(control_mutex_);
  if (!strand_) return;  // ended
  asio::post(*strand_, [self = shared_from_this()] {
    if (self->is_finished() || !self->started_) return;
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

namespace {
log::Target kLog{"kivo::task"};
}  // namespace

void log_detached_failure(const JoinError& e) {
  log::error(kLog, "task failed: {}", e.message());
}

}  // namespace detail
}  // namespace kivo
