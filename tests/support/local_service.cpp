/*
 * Runs the service as a child process on a port the system picks, taking its address from the
 * first line printed; signals then freeze, continue or end it.
 */
#include "tests/support/local_service.hpp"

#include <csignal>
#include <stdexcept>

namespace kivo::test {

LocalService::LocalService() {
  process_ = std::make_unique<Process>(
      binary_dir() / "kivo-service",
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--db", (dir_ / "service.db").string(), "--admin-token",
                               admin_token, "--device-interval", "1"});
  auto line = process_->read_line();
  const std::string prefix = "listening on ";
  if (!line || !line->starts_with(prefix)) {
    auto result = process_->wait();
    throw std::runtime_error("kivo-service did not start: " + result.err);
  }
  url_ = line->substr(prefix.size());
}

LocalService::~LocalService() { stop(); }

void LocalService::pause() {
  if (process_) process_->signal(SIGSTOP);
}

void LocalService::resume() {
  if (process_) process_->signal(SIGCONT);
}

void LocalService::stop() {
  // A process frozen by SIGSTOP does not act on most signals until continued, so without this the
  // wait below could block.
  resume();
  if (!process_) return;
  process_->signal();
  process_->wait();
  process_.reset();
}

}  // namespace kivo::test
