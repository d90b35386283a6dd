// Real programs under a pseudo-terminal and under pipes: the test harness itself on a shell,
// the progress bar on a real standard error, and the `kivo` program against a real kivo-service.
#include "tests/support/process.hpp"
#include "tests/support/pty_process.hpp"
#include "tests/support/service_test.hpp"
#include "tests/support/terminal_screen.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

PtyResult sh(const std::string& script, PtyStreams streams) {
  PtyProcess p("/bin/sh", {"-c", script}, {}, streams);
  return p.wait();
}

TEST(PtyProcess, TellsTheChildWhichStreamsAreATerminal) {
  const std::string script =
      "for fd in 0 1 2; do if [ -t $fd ]; then echo \"$fd tty\" >&2; else echo \"$fd pipe\" >&2; fi; done";
  auto all = sh(script, PtyStreams::terminal());
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(terminal_lines(all.terminal), "0 tty\n1 tty\n2 tty\n");

  auto none = sh(script, PtyStreams::pipes());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.terminal, "");
  EXPECT_EQ(none.err, "0 pipe\n1 pipe\n2 pipe\n");

  // Standard output on a pipe, the rest on the terminal: how a bar on stderr is watched while
  // the results on stdout are read apart.
  auto mixed = sh(script + "; echo result", PtyStreams{true, false, true});
  EXPECT_EQ(terminal_lines(mixed.terminal), "0 tty\n1 pipe\n2 tty\n");
  EXPECT_EQ(mixed.out, "result\n");

  // The width it was given.
  PtyProcess wide("/bin/sh", {"-c", "stty size"}, {}, PtyStreams::terminal(), 132);
  EXPECT_EQ(terminal_lines(wide.wait().terminal), "24 132\n");
}

TEST(PtyProcess, FeedsInputAndReportsExitStatus) {
  for (auto streams : {PtyStreams::terminal(), PtyStreams::pipes()}) {
    PtyProcess p("/bin/sh", {"-c", "read line; echo \"got $line\"; exit 3"}, {}, streams);
    p.write("hello\n");
    auto done = p.wait();
    EXPECT_EQ(done.status, 3);
    // The terminal echoes what was typed.
    if (streams.out) EXPECT_EQ(terminal_lines(done.terminal), "hello\ngot hello\n");
    else EXPECT_EQ(done.out, "got hello\n");
  }
  // End of input.
  for (auto streams : {PtyStreams::terminal(), PtyStreams::pipes()}) {
    PtyProcess p("/bin/cat", {}, {}, streams);
    p.close_input();
    EXPECT_EQ(p.wait().status, 0);
  }
}

TEST(PtyProcess, CtrlCInterruptsTheChild) {
  for (auto streams : {PtyStreams::terminal(), PtyStreams::pipes()}) {
    // A program that handles the interrupt.
    PtyProcess trapping("/bin/sh", {"-c", "trap 'echo caught; exit 7' INT; echo ready; while :; do sleep 1; done"}, {},
                        streams);
    ASSERT_TRUE(trapping.wait_for("ready"));
    trapping.press_ctrl_c();
    auto done = trapping.wait();
    EXPECT_EQ(done.status, 7);
    EXPECT_NE((done.terminal + done.out).find("caught"), std::string::npos);

    // One that does not: it ends by the signal.
    PtyProcess plain("/bin/sh", {"-c", "echo ready; exec sleep 1000"}, {}, streams);
    ASSERT_TRUE(plain.wait_for("ready"));
    plain.press_ctrl_c();
    EXPECT_EQ(plain.wait().status, 128 + SIGINT);
  }
}

TEST(PtyProcess, AHungChildIsKilledAtTheTimeout) {
  PtyProcess p("/bin/sleep", {"1000"}, {}, PtyStreams::terminal());
  EXPECT_FALSE(p.wait_for("never", std::chrono::milliseconds(10)));
  EXPECT_EQ(p.wait(std::chrono::milliseconds(10)).status, -1);
}

const fs::path bar_demo() { return binary_dir() / "cli_bar_demo"; }

TEST(ProgressBarOnStandardError, DrawnOnATerminalAndClearedWhenDropped) {
  PtyProcess p(bar_demo(), {"shown"}, {}, PtyStreams::terminal(), 70);
  auto done = p.wait();
  EXPECT_EQ(done.status, 0) << done.terminal;
  // It was drawn, 69 columns wide, with the position the last update gave it...
  auto screen = render_screen(done.terminal);
  EXPECT_NE(done.terminal.find("\x1b[2K500 B/1000 B #"), std::string::npos) << done.terminal;
  // ...and taken off when it was released unfinished: the line above stays, the bar does not.
  EXPECT_EQ(screen.lines, (std::vector<std::string>{"a line above", "end", ""})) << done.terminal;
  EXPECT_EQ(screen.other_escapes, 0);
}

TEST(ProgressBarOnStandardError, PlainLinesUnderPipesOrWhenHidden) {
  PtyProcess piped(bar_demo(), {"shown"}, {}, PtyStreams::pipes());
  auto p = piped.wait();
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.err, "a line above\n");
  EXPECT_EQ(p.out, "end\n");

  // Hidden on a terminal (-v): the lines still come, no bar and no escape at all.
  PtyProcess hidden(bar_demo(), {"hidden"}, {}, PtyStreams::terminal());
  auto h = hidden.wait();
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(terminal_lines(h.terminal), "a line above\nend\n");
}

TEST(ProgressBarOnStandardError, StaysTheLastLineWhileTheProgramRuns) {
  PtyProcess p(bar_demo(), {"shown", "wait"}, {}, PtyStreams::terminal());
  ASSERT_TRUE(p.wait_for("waiting"));
  ASSERT_TRUE(p.wait_for("500 B/1000 B"));
  // Two lines above, the bar below them, while it waits.
  auto bar_line = render_screen(p.terminal()).lines;
  ASSERT_EQ(bar_line.size(), 3u) << p.terminal();
  EXPECT_EQ(bar_line[0], "a line above");
  EXPECT_EQ(bar_line[1], "waiting");
  EXPECT_TRUE(bar_line[2].starts_with("500 B/1000 B #")) << bar_line[2];
  p.close_input();
  auto done = p.wait();
  EXPECT_EQ(done.status, 0);
  EXPECT_EQ(render_screen(done.terminal).lines, (std::vector<std::string>{"a line above", "waiting", "end", ""}));
}

// The `kivo` program under a terminal and under pipes.
class KivoTerminal : public ServiceTest {
protected:
  EnvChanges env() const {
    return {{"KIVO_SERVICE", service_.url()}, {"XDG_CONFIG_HOME", (config_ / "config").string()}};
  }
  fs::path kivo() const { return binary_dir() / "kivo"; }
  void sign_in(const std::string& email) {
    fs::path token = config_ / "config" / "KivoTransfer" / "token";
    fs::create_directories(token.parent_path());
    std::ofstream(token) << account_token(email);
  }
};

TEST_F(KivoTerminal, AccountTextsAreTheSameOnATerminalAndOnPipes) {
  for (bool signed_in : {false, true}) {
    if (signed_in) sign_in("ann@example.com");
    PtyProcess tty(kivo(), {"account"}, env(), PtyStreams::terminal());
    auto on_tty = tty.wait();
    PtyProcess piped(kivo(), {"account"}, env(), PtyStreams::pipes());
    auto on_pipes = piped.wait();
    EXPECT_EQ(on_tty.status, 0) << on_tty.terminal;
    EXPECT_EQ(on_pipes.status, 0) << on_pipes.err;
    EXPECT_EQ(on_pipes.err, "");
    EXPECT_EQ(terminal_lines(on_tty.terminal), on_pipes.out);
    if (signed_in) EXPECT_TRUE(on_pipes.out.starts_with("ann@example.com · Free · ")) << on_pipes.out;
    else EXPECT_EQ(on_pipes.out, "not signed in; run `kivo login`\n");
    // No escape sequences reach a pipe, nor the terminal for these texts.
    EXPECT_EQ(on_tty.terminal.find('\x1b'), std::string::npos);
  }
}

TEST_F(KivoTerminal, VerboseLogOnStandardErrorHonoursNoColor) {
  sign_in("ann@example.com");
  auto with_log = env();
  with_log["KIVO_LOG"] = "debug";
  for (bool no_color : {false, true}) {
    auto e = with_log;
    e["NO_COLOR"] = no_color ? std::optional<std::string>("1") : std::nullopt;
    PtyProcess tty(kivo(), {"account", "-v"}, e, PtyStreams{true, false, true});
    auto done = tty.wait();
    EXPECT_EQ(done.status, 0) << done.terminal;
    // The log is on the terminal (standard error); the account line alone on standard output.
    EXPECT_NE(done.terminal.find("service request"), std::string::npos) << done.terminal;
    EXPECT_TRUE(done.out.starts_with("ann@example.com · Free · ")) << done.out;
    EXPECT_EQ(done.terminal.find('\x1b') == std::string::npos, no_color) << done.terminal;
  }
}

TEST_F(KivoTerminal, CtrlCEndsLoginAtOnce) {
  // Nothing catches the interrupt key while signing in: it ends the program by the signal.
  PtyProcess login(kivo(), {"login"}, env(), PtyStreams::terminal());
  ASSERT_TRUE(login.wait_for("to sign in, open this page")) << login.terminal();
  login.press_ctrl_c();
  auto done = login.wait();
  EXPECT_EQ(done.status, 128 + SIGINT) << done.terminal;
  EXPECT_FALSE(fs::exists(config_ / "config" / "KivoTransfer" / "token"));
}

TEST_F(KivoTerminal, SendRefusesABadAddressAfterTheAccountGate) {
  // Not signed in: the gate speaks first, whatever the addresses.
  auto gate = run(kivo(), {"send", "somefile", "--to", "bob"}, env());
  EXPECT_EQ(gate.status, 1);
  EXPECT_EQ(gate.err,
            "Error: Kivo Transfer needs a free account: run `kivo login`, or sign in to the Kivo Transfer app\n");

  sign_in("ann@example.com");
  const std::vector<std::vector<std::string>> bad = {
      {"send", "somefile", "--to", "bob"},
      {"send", "somefile", "--to", "ann@example.com, bob"},
      {"send", "somefile", "--to", "ann@example.com", "--to", "bob"},
  };
  for (const auto& args : bad) {
    auto piped = run(kivo(), args, env());
    EXPECT_EQ(piped.status, 1) << args.back();
    EXPECT_EQ(piped.err, "Error: \"bob\" isn't an email address\n") << args.back();
    EXPECT_EQ(piped.out, "");

    // On a terminal the error stands alone: no bar drawn or left behind, nothing on stdout.
    PtyProcess tty(kivo(), args, env(), PtyStreams{true, false, true});
    auto on_tty = tty.wait();
    EXPECT_EQ(on_tty.status, 1);
    EXPECT_EQ(terminal_lines(on_tty.terminal), "Error: \"bob\" isn't an email address\n");
    EXPECT_EQ(on_tty.out, "");
  }
}

}  // namespace
}  // namespace kivo::test
