#pragma once
// Runs a program the way a user at a terminal does, for end-to-end tests of what the command
// line shows: its standard streams on a pseudo-terminal (each one, or only some of them, the
// rest on pipes), input fed through it, Ctrl-C pressed on it, everything it wrote collected,
// and its exit status. With no stream on the terminal it runs under plain pipes, as under a
// script or CI.
//
//   PtyProcess kivo(binary_dir() / "kivo", {"login"}, env, PtyStreams::terminal());
//   ASSERT_TRUE(kivo.wait_for("to sign in"));
//   kivo.press_ctrl_c();
//   auto done = kivo.wait();   // done.status == 128 + SIGINT
//
// Not thread-safe: one test thread drives one PtyProcess.
#include "tests/support/process.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kivo::test {

// Which of the child's standard streams are the terminal; the others are pipes.
struct PtyStreams {
  bool in = true;
  bool out = true;
  bool err = true;
  static PtyStreams terminal() { return {true, true, true}; }
  static PtyStreams pipes() { return {false, false, false}; }
};

struct PtyResult {
  int status = -1;       // exit status, or 128 + the signal that ended it; -1 when it had to be killed
  std::string terminal;  // everything written to the terminal, as the terminal got it (line ends as "\r\n")
  std::string out;       // standard output when it was a pipe
  std::string err;       // standard error when it was a pipe
};

class PtyProcess {
public:
  // Starts the program in a session of its own with the terminal as its controlling terminal,
  // `columns` wide. Throws std::runtime_error when it cannot be started.
  PtyProcess(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvChanges& env,
             PtyStreams streams, unsigned short columns = 80);
  ~PtyProcess();  // kills a child that is still running
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Writes to the child's standard input (the terminal or its pipe).
  void write(std::string_view text);
  // Ends the input: end of file on the pipe, or the terminal's end-of-file character.
  void close_input();
  // Ctrl-C: on a terminal input the interrupt character, which the terminal turns into SIGINT
  // for the child's foreground process group; with piped input SIGINT sent to the child.
  void press_ctrl_c();
  void signal(int sig);

  // Collects output until `text` has appeared in any of the captured streams, the child has
  // closed them all, or the timeout has passed; true when the text appeared. The timeout is only
  // a safety net for a hung child: pass a generous one.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // What has been collected so far.
  const std::string& terminal() const { return terminal_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Collects everything until the child closes its streams, then its exit status. A child still
  // running after the timeout is killed (status -1).
  PtyResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  pid_t pid() const { return pid_; }

private:
  // Reads what is ready, waiting at most until `deadline`; false when nothing is open any more.
  bool pump(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int master_ = -1;  // the terminal's controlling side; -1 once the child's side is closed
  int in_ = -1;      // write end of the input pipe, when input is piped
  int out_fd_ = -1;  // read ends of the output pipes
  int err_fd_ = -1;
  bool input_on_terminal_ = true;
  bool reading_master_ = true;  // false once the child's side of the terminal is closed
  bool waited_ = false;
  int status_ = -1;
  std::string terminal_, out_, err_;
};

}  // namespace kivo::test
