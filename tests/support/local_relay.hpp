#pragma once
// A real kivo-relay on a free loopback port, requiring an access token, for the length of a
// test. Tests that use it depend on the kivo-relay target.
#include "tests/support/process.hpp"

#include <memory>
#include <string>

namespace kivo::test {

class LocalRelay {
public:
  static constexpr const char* token = "test-relay-token";

  // Starts the relay without rate limits and waits for its "listening on" line; throws
  // std::runtime_error when it does not start.
  LocalRelay();
  ~LocalRelay();

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  // Stops the relay (the endpoints using it lose it); idempotent.
  void stop();

private:
  std::unique_ptr<Process> process_;
  std::string url_;
};

}  // namespace kivo::test
