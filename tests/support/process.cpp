/*
 * Starts a child with its input on /dev/null and its two output streams on pipes, then collects
 * what it writes. The constructor spawns it, read_line takes standard output a line at a time
 * while it runs, and wait drains both pipes before reaping it. read_line and wait share
 * out_buffer_, so wait returns only the output that read_line has not handed out. A descriptor is
 * -1 once its stream has ended.
 */
#include "tests/support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kivo::test {

std::filesystem::path binary_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

ChildArgs::ChildArgs(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const EnvChanges& env) {
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Variables named in env are left out here whether they are set or removed, so a set one does
    // not appear twice. With A=1 and B=1 inherited and env {A: "2", B: none}, both are dropped and
    // only A=2 is added below.
    if (!env.contains(entry.substr(0, entry.find('=')))) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env)
    if (value) env_strings.push_back(name + "=" + *value);
  argv_strings.push_back(program.string());
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  // Pointers are taken only once the string vectors have stopped growing, since a later push_back
  // could move the strings and leave the pointers dangling.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
}

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  ChildArgs child(program, args, env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 lose the close-on-exec flag and survive into the program, while the
  // original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, child.argv.data(), child.envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
  // posix_spawn returns the error number instead of setting errno. No destructor runs when a
  // constructor throws, so the read ends are closed by hand.
  if (rc != 0) {
    ::close(out_);
    ::close(err_);
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  if (!waited_) {
    signal(SIGKILL);
    wait();
  }
}

void Process::signal(int sig) {
  // After wait has reaped the child its pid may belong to another process, so nothing is sent.
  if (!waited_) ::kill(pid_, sig);
}

std::optional<std::string> Process::read_line() {
  for (;;) {
    if (size_t nl = out_buffer_.find('\n'); nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(out_);
      out_ = -1;
      // Output that ends without a newline still gives its last part as a line: "a\nb" yields "a",
      // then "b", then an empty optional.
      if (out_buffer_.empty()) return std::nullopt;
      std::string rest = std::move(out_buffer_);
      out_buffer_.clear();
      return rest;
    }
    out_buffer_.append(buf, static_cast<size_t>(n));
  }
}

ProcessResult Process::wait() {
  // Drain both pipes together so that a child filling one of them never blocks.
  while (out_ >= 0 || err_ >= 0) {
    // poll ignores negative descriptors and reports no events for them, so a finished stream can
    // keep its slot.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_ : err_;
      if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out_buffer_ : err_buffer_).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fd);
        fd = -1;
      }
    }
  }
  ProcessResult result;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  // A child ended by SIGKILL (9) reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = std::move(out_buffer_);
  result.err = std::move(err_buffer_);
  out_buffer_.clear();
  err_buffer_.clear();
  return result;
}

ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env) {
  Process p(program, args, env);
  return p.wait();
}

}  // namespace kivo::test
