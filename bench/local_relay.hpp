#pragma once
// A kivo-relay process on loopback for the benchmarks: the program found next to kivo-bench,
// without rate limits, ended (SIGTERM) when this object goes.
#include <sys/types.h>

#include <string>

namespace kivo::bench {

struct LocalRelay {
  pid_t pid = -1;
  std::string url;  // "http://127.0.0.1:PORT" once started
  // Starts the relay and waits for its "listening on" line; false (with a message on standard
  // error) when it cannot.
  bool start();
  // User plus system CPU seconds the relay process has used so far (all its threads), from
  // /proc; negative when they cannot be read.
  double cpu_seconds() const;
  ~LocalRelay();
};

}  // namespace kivo::bench
