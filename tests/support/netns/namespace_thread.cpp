/*
 * Moves threads into named network namespaces with setns, which affects the calling thread alone.
 * The starter of a long-running thread waits on a promise until the move has succeeded or failed.
 */
#include "tests/support/netns/namespace_thread.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace kivo::test::netns {

void enter_namespace(const std::string& name) {
  std::string path = "/run/netns/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open network namespace " + path + ": " + std::strerror(errno));
  int rc = ::setns(fd, CLONE_NEWNET);
  // Saved at once, because close may overwrite errno before the message is built.
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot enter network namespace " + name + ": " + std::strerror(err));
}

std::jthread thread_in_namespace(const std::string& name, std::function<void(std::stop_token)> body) {
  // Shared, so that the promise outlives set_value even when this call has already returned.
  auto entered = std::make_shared<std::promise<void>>();
  std::future<void> entered_result = entered->get_future();
  std::jthread thread([name, entered, body = std::move(body)](std::stop_token stop) {
    try {
      enter_namespace(name);
    } catch (...) {
      entered->set_exception(std::current_exception());
      return;
    }
    entered->set_value();
    body(std::move(stop));
  });
  // Blocks until the thread is inside the namespace. On failure this rethrows its exception, and
  // the jthread's destructor joins the thread, which has already skipped `body`.
  entered_result.get();
  return thread;
}

}  // namespace kivo::test::netns
