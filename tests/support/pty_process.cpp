#include "tests/support/pty_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kivo::test {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

void write_all(int fd, std::string_view text) {
  while (!text.empty() && fd >= 0) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the child is gone or stopped reading; the test sees it in the output
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

PtyProcess::PtyProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const EnvChanges& env, PtyStreams streams, unsigned short columns)
    : input_on_terminal_(streams.in) {
  // A child that stopped reading must not end the test program.
  ::signal(SIGPIPE, SIG_IGN);

  // Everything the child needs is built before the fork: after it only system calls are safe.
  ChildArgs child(program, args, env);

  const bool any_terminal = streams.in || streams.out || streams.err;
  int slave = -1;
  if (any_terminal) {
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 24;
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0)
      throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  }
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if ((!streams.in && pipe2(in, O_CLOEXEC) != 0) || (!streams.out && pipe2(out, O_CLOEXEC) != 0) ||
      (!streams.err && pipe2(err, O_CLOEXEC) != 0))
    throw std::runtime_error("pipe failed");

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid_ == 0) {
    if (any_terminal) {
      // A session of its own, with the terminal as its controlling terminal: Ctrl-C on it
      // reaches the child's process group and nothing of the test program.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
    } else {
      ::setpgid(0, 0);
    }
    ::dup2(streams.in ? slave : in[0], 0);
    ::dup2(streams.out ? slave : out[1], 1);
    ::dup2(streams.err ? slave : err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(child.argv[0], child.argv.data(), child.envp.data());
    ::_exit(127);
  }
  close_fd(slave);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
}

PtyProcess::~PtyProcess() {
  if (!waited_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  close_fd(master_);
  close_fd(in_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void PtyProcess::write(std::string_view text) { write_all(input_on_terminal_ ? master_ : in_, text); }

void PtyProcess::close_input() {
  if (input_on_terminal_) write_all(master_, "\x04");  // the end-of-file character, at a line's start
  else close_fd(in_);
}

void PtyProcess::press_ctrl_c() {
  if (input_on_terminal_) write_all(master_, "\x03");
  else signal(SIGINT);
}

void PtyProcess::signal(int sig) {
  if (!waited_) ::kill(pid_, sig);
}

bool PtyProcess::pump(std::chrono::steady_clock::time_point deadline) {
  pollfd fds[3];
  std::string* sinks[3];
  int* owners[3];
  nfds_t count = 0;
  auto add = [&](int& fd, std::string& sink) {
    if (fd < 0) return;
    fds[count] = {fd, POLLIN, 0};
    sinks[count] = &sink;
    owners[count] = &fd;
    ++count;
  };
  // The terminal stays open for writing input while the child runs; it is read until the child's
  // side is gone (EIO), then only kept for writes, which then go nowhere.
  int master_read = reading_master_ ? master_ : -1;
  add(master_read, terminal_);
  add(out_fd_, out_);
  add(err_fd_, err_);
  if (count == 0) return false;

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  int ready = ::poll(fds, count, static_cast<int>(left.count()));
  if (ready < 0 && errno != EINTR) return false;
  for (nfds_t i = 0; ready > 0 && i < count; ++i) {
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[4096];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      if (owners[i] == &master_read) reading_master_ = false;
      else close_fd(*owners[i]);
    }
  }
  return true;
}

bool PtyProcess::wait_for(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto seen = [&] {
    return terminal_.find(text) != std::string::npos || out_.find(text) != std::string::npos ||
           err_.find(text) != std::string::npos;
  };
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pump(deadline)) return seen();
  }
  return true;
}

PtyResult PtyProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!waited_) {
    while (std::chrono::steady_clock::now() < deadline && pump(deadline)) {
    }
    // The streams are closed; the child is exiting, or has left something behind holding them.
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = decode_status(status);
        break;
      }
      if (done < 0 && errno != EINTR) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = -1;
        break;
      }
      ::usleep(10'000);
    }
    waited_ = true;
  }
  return PtyResult{status_, terminal_, out_, err_};
}

}  // namespace kivo::test
