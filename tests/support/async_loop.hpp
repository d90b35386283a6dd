#pragma once
// An io_context run by a few threads for the duration of a test, and a way to run a coroutine
// on it to completion. The time limit is only a hang guard: a test that hits it has failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <type_traits>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kivo::test {

namespace asio = boost::asio;

class AsyncLoop {
public:
  explicit AsyncLoop(int threads = 2) : work_(asio::make_work_guard(io_)) {
    // Two threads by default, so that handlers really run in parallel with the strands.
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~AsyncLoop() { stop(); }
  AsyncLoop(const AsyncLoop&) = delete;
  AsyncLoop& operator=(const AsyncLoop&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

  // Runs `task` on the loop and returns its result.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if constexpr (std::is_void_v<T>) {
      wait(asio::co_spawn(io_, std::move(task), asio::use_future), limit).get();
    } else {
      // Through an optional: Asio's futures need a default-constructible result.
      auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
      return std::move(*wait(asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future), limit).get());
    }
  }

  void stop() {
    work_.reset();
    io_.stop();
    join();
  }

  // Freezes everything on the loop (as if the machine hung) until `resume`.
  void pause() {
    io_.stop();
    join();
  }
  void resume(int threads = 2) {
    io_.restart();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

private:
  template <class F>
  static F wait(F future, std::chrono::seconds limit) {
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "test task still running after %lld s: giving up\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    return future;
  }

  void join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace kivo::test

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kivo::test {

// Runs every task concurrently on the current executor and waits for all of them. An
// exception from a task is rethrown once all have ended.
inline asio::awaitable<void> run_all(std::vector<asio::awaitable<void>> tasks) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Op> ops;
  for (auto& t : tasks) ops.push_back(asio::co_spawn(ex, std::move(t), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto [order, exceptions] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (auto& e : exceptions)
    if (e) std::rethrow_exception(e);
}

}  // namespace kivo::test
