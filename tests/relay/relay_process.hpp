#pragma once
// A real kivo-relay process for end-to-end tests: started with arguments and environment, ready
// once it has printed its "listening on" line, killed (SIGKILL) at the end of the test.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kivo::test {

class RelayProcess {
public:
  using Env = std::vector<std::pair<std::string, std::string>>;
  // Starts the relay and waits for its ready line. Throws std::runtime_error when it exits or
  // prints something else first.
  explicit RelayProcess(std::vector<std::string> args, Env env = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // "http://127.0.0.1:PORT" as printed.
  const std::string& url() const { return url_; }
  uint16_t port() const { return port_; }
  // Ends the process at once (no clean shut-down: the relay "goes away") and reaps it.
  void kill();

  struct Exit {
    int status = -1;  // exit code, or -1 when killed by a signal
    std::string out;  // standard output
    std::string err;  // standard error
  };
  // Runs the relay to its end, for arguments it must refuse.
  static Exit run_to_exit(std::vector<std::string> args, Env env = {});

private:
  pid_t pid_ = -1;
  std::string url_;
  uint16_t port_ = 0;
};

}  // namespace kivo::test
