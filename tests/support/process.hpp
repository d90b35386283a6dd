#pragma once
// Runs the project's programs as child processes for end-to-end tests: arguments and
// environment changes in, standard output, standard error and exit status out.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kivo::test {

// The folder holding the running test program; every executable of the build lies there.
std::filesystem::path binary_dir();

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, none removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A child's argument vector and environment (this process's, with `env` applied), built before
// it is started: after a fork only system calls are safe. `argv` and `envp` point into the
// strings and end with a null pointer; the value must not be copied or moved once they are used.
struct ChildArgs {
  ChildArgs(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env);
  ChildArgs(const ChildArgs&) = delete;
  ChildArgs& operator=(const ChildArgs&) = delete;

  std::vector<std::string> argv_strings;
  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

class Process {
public:
  Process(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The next line of standard output without its line end; empty optional at end of output.
  std::optional<std::string> read_line();
  // Reads both streams to their end and waits for the exit.
  ProcessResult wait();
  // Sends a signal (default SIGTERM).
  void signal(int sig = 15);
  pid_t pid() const { return pid_; }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;  // read from stdout but not yet handed out by read_line
  std::string err_buffer_;
  bool waited_ = false;
};

// Runs a program to its end.
ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const EnvChanges& env = {});

}  // namespace kivo::test
