#include "base/async/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/async/detail/blocking_pool.hpp"
#include "base/log/log.hpp"

namespace kivo {

struct Runtime::Impl {
  explicit Impl(size_t workers) : ctx(static_cast<int>(workers)) {}

  asio::io_context ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{ctx.get_executor()};
  std::vector<std::thread> workers;
  std::unique_ptr<detail::BlockingPool> blocking;
  std::function<std::string(size_t)> thread_name;
  std::function<std::string(size_t)> os_thread_name;
  std::atomic<size_t> next_index{0};
  std::promise<void> stopped;
};

namespace {

log::Target kLog{"kivo::runtime"};

// The runtime whose worker or blocking thread this is.
thread_local const void* t_runtime = nullptr;
thread_local std::string t_thread_name;

void name_thread(const Runtime::Impl& impl, size_t index) {
  std::string name = impl.thread_name ? impl.thread_name(index) : std::string();
  if (name.empty()) name = "kivo-rt-" + std::to_string(index);
  std::string os_name = impl.os_thread_name ? impl.os_thread_name(index) : std::string();
  set_current_thread_name(name, os_name.empty() ? std::string_view(name) : std::string_view(os_name));
}

void run_worker(Runtime::Impl* impl, size_t index);

// Stops and joins everything of `impl`, then destroys it. Never on one of its threads.
void stop_and_destroy(std::shared_ptr<Runtime::Impl> impl);

}  // namespace

void set_current_thread_name(std::string_view name) { set_current_thread_name(name, name); }

void set_current_thread_name(std::string_view name, std::string_view os_name) {
  t_thread_name.assign(name);
  size_t n = std::min<size_t>(os_name.size(), 15);
  while (n > 0 && n < os_name.size() && (static_cast<unsigned char>(os_name[n]) & 0xC0) == 0x80) --n;
  std::string cut(os_name.substr(0, n));
  pthread_setname_np(pthread_self(), cut.c_str());
}

const std::string& current_thread_name() noexcept { return t_thread_name; }

io::Result<Runtime> Runtime::create(RuntimeOptions options) {
  size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  auto impl = std::make_shared<Impl>(workers);
  impl->thread_name = std::move(options.thread_name);
  impl->os_thread_name = std::move(options.os_thread_name);
  Impl* raw = impl.get();
  impl->blocking = std::make_unique<detail::BlockingPool>(detail::BlockingPool::Options{
      .max_threads = options.max_blocking_threads,
      .idle_timeout = options.blocking_idle_timeout,
      .on_thread_start = [raw] {
        t_runtime = raw;
        name_thread(*raw, raw->next_index++);
      },
  });
  // Workers are 0 .. workers-1, blocking threads count on from there in the order they start.
  impl->next_index = workers;
  Runtime rt;
  rt.stopped_ = impl->stopped.get_future().share();
  try {
    for (size_t i = 0; i < workers; ++i) impl->workers.emplace_back(run_worker, raw, i);
  } catch (const std::system_error& e) {
    stop_and_destroy(std::move(impl));
    return std::unexpected(io::Error::from_error_code(e.code()));
  }
  rt.impl_ = std::move(impl);
  return rt;
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    shutdown();
    impl_ = std::move(o.impl_);
    stopped_ = std::move(o.stopped_);
  }
  return *this;
}

Runtime::~Runtime() { shutdown(); }

size_t Runtime::worker_count() const noexcept { return impl_ ? impl_->workers.size() : 0; }

Executor Runtime::executor() const { return impl_->ctx.get_executor(); }

std::shared_future<void> Runtime::stopped() const { return stopped_; }

bool Runtime::is_runtime_thread() const noexcept { return impl_ && t_runtime == impl_.get(); }

void Runtime::shutdown() {
  if (!impl_) return;
  std::shared_ptr<Impl> impl = std::move(impl_);
  if (t_runtime != impl.get()) {
    stop_and_destroy(std::move(impl));
    return;
  }
  // On one of our own threads: stop now so that no further step starts, and leave joining and
  // destruction to a helper thread. This thread returns to its run loop, which then ends.
  impl->ctx.stop();
  // The helper must hold the last reference: the runtime may not be destroyed on this thread.
  auto* holder = new std::shared_ptr<Impl>(std::move(impl));
  try {
    std::thread([holder] {
      // A new thread inherits its creator's OS name: without its own it would pass for one of the
      // runtime's threads until it ends, after `stopped()` is ready.
      set_current_thread_name("kivo-rt-stop");
      std::shared_ptr<Impl> owned = std::move(*holder);
      delete holder;
      stop_and_destroy(std::move(owned));
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the clean-up: the runtime stays stopped but allocated (the holder is leaked),
    // which is all that can be done without deadlocking.
  }
}

namespace {

void run_worker(Runtime::Impl* impl, size_t index) {
  t_runtime = impl;
  name_thread(*impl, index);
  for (;;) {
    try {
      impl->ctx.run();
      return;
    } catch (...) {
      // A handler outside any task threw. Tasks catch their own exceptions, so this is a bug in a
      // raw completion handler; keep the worker alive rather than end the process.
      log::error(kLog, "a completion handler threw: {}",
                 JoinError::panic(std::current_exception()).message());
    }
  }
}

void stop_and_destroy(std::shared_ptr<Runtime::Impl> impl) {
  impl->work.reset();
  impl->ctx.stop();
  for (auto& t : impl->workers) t.join();
  impl->blocking->shutdown();
  std::promise<void> stopped = std::move(impl->stopped);
  // Destroying the io_context destroys the tasks still pending in it.
  impl.reset();
  stopped.set_value();
}

}  // namespace

namespace detail {

BlockingPool& current_blocking_pool() {
  if (t_runtime) return *static_cast<const Runtime::Impl*>(t_runtime)->blocking;
  return BlockingPool::fallback();
}

}  // namespace detail
}  // namespace kivo
