#include "tests/relay/relay_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kivo::test {

namespace {

struct Spawned {
  pid_t pid;
  int out;  // read end of the child's stdout
  int err;  // read end of its stderr, or -1 when inherited
};

Spawned spawn(const std::vector<std::string>& args, const RelayProcess::Env& env, bool capture_err) {
  std::vector<std::string> argv_text{KIVO_RELAY_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (auto& [k, v] : env)
      if (entry.rfind(k + "=", 0) == 0) replaced = true;
    if (!replaced) env_text.push_back(entry);
  }
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2], err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (capture_err && pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (capture_err) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (capture_err) close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("cannot start kivo-relay: ") + std::strerror(rc));
  return {pid, out[0], err[0]};
}

// Reads until end of file, or until a newline when `one_line` is set.
std::string read_fd(int fd, bool one_line) {
  std::string text;
  char c;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60'000) <= 0) throw std::runtime_error("kivo-relay printed nothing for 60 s");
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) return text;
    if (one_line && c == '\n') return text;
    text.push_back(c);
  }
}

}  // namespace

RelayProcess::RelayProcess(std::vector<std::string> args, Env env) {
  auto child = spawn(args, env, false);
  pid_ = child.pid;
  std::string line;
  try {
    line = read_fd(child.out, true);
  } catch (...) {
    close(child.out);
    kill();
    throw;
  }
  close(child.out);
  constexpr std::string_view prefix = "listening on ";
  if (line.rfind(prefix, 0) != 0) {
    kill();
    throw std::runtime_error("kivo-relay did not start: " + line);
  }
  url_ = line.substr(prefix.size());
  port_ = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

RelayProcess::~RelayProcess() { kill(); }

void RelayProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

RelayProcess::Exit RelayProcess::run_to_exit(std::vector<std::string> args, Env env) {
  auto child = spawn(args, env, true);
  Exit exit;
  exit.out = read_fd(child.out, false);
  exit.err = read_fd(child.err, false);
  close(child.out);
  close(child.err);
  int status = 0;
  waitpid(child.pid, &status, 0);
  exit.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit;
}

}  // namespace kivo::test
