#pragma once
// A real kivo-service on a free loopback port with a fresh database, for the length of a test.
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <memory>
#include <string>

namespace kivo::test {

class LocalService {
public:
  static constexpr const char* admin_token = "test-admin-token";

  // Starts the service and waits for its "listening on" line.
  LocalService();
  ~LocalService();

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }
  // Stops the service; its database stays until the fixture ends.
  void stop();
  // Freezes the service (SIGSTOP): requests to it wait for an answer until `resume`.
  void pause();
  void resume();

private:
  TempDir dir_{"kivo-service"};
  std::unique_ptr<Process> process_;
  std::string url_;
};

}  // namespace kivo::test
