/*
 * Runs a relay as a child process and measures its CPU use. start() spawns the program and blocks
 * on a pipe from its standard output until the first line gives the address, which becomes url.
 * The pid stored there is what cpu_seconds() looks up in /proc and what the destructor signals and
 * reaps.
 */
#include "bench/local_relay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string_view>
#include <vector>

extern char** environ;

namespace kivo::bench {

LocalRelay::~LocalRelay() {
  // -1 means no child; kill(-1) would signal every process the user may signal.
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
  }
}

bool LocalRelay::start() {
  auto program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kivo-relay";
  std::string p = program.string();
  // Port 0 lets the kernel pick a free port, so the real one is known only from the printed line.
  std::vector<std::string> args = {p, "--listen", "127.0.0.1:0", "--client-rate", "0", "--global-rate", "0"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on descriptor 1 survives
  // the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  int rc = posix_spawn(&pid, p.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, a child that dies early gives end of file below instead of
  // a hang.
  close(out[1]);
  if (rc != 0) {
    pid = -1;
    std::cerr << "cannot start " << p << "\n";
    close(out[0]);
    return false;
  }
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  constexpr std::string_view prefix = "listening on ";
  // On a mismatch pid stays set, so the destructor still ends and reaps the child.
  if (!line.starts_with(prefix)) {
    std::cerr << "kivo-relay did not start: " << line << "\n";
    return false;
  }
  url = line.substr(prefix.size());
  return true;
}

double LocalRelay::cpu_seconds() const {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold spaces: fields are counted from
  // the last ')'. utime and stime are fields 14 and 15, in clock ticks.
  auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // After ')' the first word is field 3, so counting starts there.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  if (!fields) return -1;
  // At 100 ticks per second, utime 150 and stime 50 give 2.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace kivo::bench
