#pragma once
// Runs code inside a named network namespace without leaving the test process. The namespace is
// a property of each thread, so only a thread made for the purpose moves; a socket it opens stays
// in that namespace whichever thread uses it afterwards, so one test can bind sockets on several
// hosts of a test network and drive them all from its main thread.
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace kivo::test::netns {

// Moves the calling thread into the namespace /run/netns/<name>. Throws std::runtime_error when
// it does not exist or the process lacks the right. Never call it on a thread you did not make.
void enter_namespace(const std::string& name);

// Runs `f` on a new thread inside the namespace and returns its result (or rethrows what it threw)
// once it is done.
template <class F>
std::invoke_result_t<F&> run_in_namespace(const std::string& name, F&& f) {
  using R = std::invoke_result_t<F&>;
  std::packaged_task<R()> task([&]() -> R {
    enter_namespace(name);
    return f();
  });
  std::future<R> result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

// Starts a thread inside the namespace running `body` until it returns; the thread is asked to
// stop (through the token) and joined when the returned handle is destroyed. Throws, without
// starting `body`, when the namespace cannot be entered.
std::jthread thread_in_namespace(const std::string& name, std::function<void(std::stop_token)> body);

}  // namespace kivo::test::netns
