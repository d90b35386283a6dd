/*
 * Runs the relay as a child process on a port the system picks, and learns its address from the
 * first line it prints.
 */
#include "tests/support/local_relay.hpp"

#include <stdexcept>

namespace kivo::test {

LocalRelay::LocalRelay() {
  process_ = std::make_unique<Process>(
      binary_dir() / "kivo-relay",
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--client-rate", "0", "--global-rate", "0"},
      EnvChanges{{"KIVO_RELAY_TOKEN", std::string(token)}});
  auto line = process_->read_line();
  const std::string prefix = "listening on ";
  if (!line || !line->starts_with(prefix)) {
    auto result = process_->wait();
    throw std::runtime_error("kivo-relay did not start: " + result.err);
  }
  url_ = line->substr(prefix.size());
}

LocalRelay::~LocalRelay() { stop(); }

void LocalRelay::stop() {
  if (!process_) return;
  process_->signal();
  process_->wait();
  // The empty pointer marks the relay as stopped, so the destructor's call after an explicit stop
  // returns early.
  process_.reset();
}

}  // namespace kivo::test
