// `kivo send` and `kivo receive` as a user runs them: the real program on a pseudo-terminal (and
// on pipes), a real kivo-service and kivo-relay on loopback, real files, two accounts each with
// its own configuration folder.
#include "tests/support/pty_process.hpp"
#include "tests/support/terminal_screen.hpp"
#include "tests/support/transfer_test.hpp"
#include "transfer/src/lib/settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

namespace kivo::test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> without(std::vector<std::string> lines, const std::string& line) {
  std::erase(lines, line);
  return lines;
}

// Collects a process's output until `done` holds or it has closed its streams; the time limit is
// only a safety net for a hung program.
bool collect_until(PtyProcess& p, const std::function<bool(const PtyProcess&)>& done) {
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done(p)) {
    if (std::chrono::steady_clock::now() > limit) return false;
    p.wait_for("\x01never printed\x01", std::chrono::milliseconds(200));
  }
  return true;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_random(const fs::path& path, size_t size, unsigned seed) {
  fs::create_directories(path.parent_path());
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::ofstream(path, std::ios::binary) << data;
}

// Every entry below `dir`, hidden ones too, relative to it.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(fs::relative(e.path(), dir).string());
  std::sort(names.begin(), names.end());
  return names;
}

class KivoTransfer : public TransferTest {
protected:
  // A signed-in user: its own configuration folder holding its token file.
  EnvChanges user(const std::string& email, uint64_t used = 0) {
    fs::path config = config_ / email;
    fs::create_directories(config / "KivoTransfer");
    std::ofstream(config / "KivoTransfer" / "token") << account_token(email, false, used);
    return {{"XDG_CONFIG_HOME", config.string()}, {"NO_COLOR", "1"}};
  }

  // `kivo ARGS` started in `dir`.
  std::unique_ptr<PtyProcess> kivo_in(const fs::path& dir, const std::vector<std::string>& args,
                                      const EnvChanges& env, PtyStreams streams) {
    fs::create_directories(dir);
    std::vector<std::string> sh_args{"-c", "cd \"$1\" || exit 99; shift; exec \"$@\"", "sh", dir.string(),
                                     (binary_dir() / "kivo").string()};
    sh_args.insert(sh_args.end(), args.begin(), args.end());
    return std::make_unique<PtyProcess>("/bin/sh", sh_args, env, streams);
  }

  // A share whose standard output is a pipe (read exactly) and standard error the terminal (the
  // bar), up to its ready text; the ticket comes back in `ticket`.
  std::unique_ptr<PtyProcess> share(const std::string& path, const std::vector<std::string>& more, EnvChanges env,
                                    std::string& ticket) {
    std::vector<std::string> args{"send", path};
    args.insert(args.end(), more.begin(), more.end());
    auto sender = kivo_in(outbox(), args, env, PtyStreams{true, false, true});
    EXPECT_TRUE(sender->wait_for("ctrl-c to stop.\n")) << sender->out() << sender->terminal();
    const std::string& out = sender->out();
    const std::string marker = "  kivo receive ";
    auto at = out.find(marker);
    if (at != std::string::npos) ticket = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
    return sender;
  }

  // What is left in the private temporary folder besides this test's own files.
  std::vector<std::string> temporary_left() const {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp()))
      if (e.path().filename() != work_.path().filename()) left.push_back(e.path().filename().string());
    return left;
  }

  fs::path outbox() const { return work_.path() / "outbox"; }
  fs::path inbox() const { return work_.path() / "inbox"; }

  TempDir work_{"kivo-e2e"};
};

TEST_F(KivoTransfer, SendShowsTheTicketAndServesUntilCtrlC) {
  // A folder of two files, one large enough for the hashing bar to be drawn.
  write_random(outbox() / "holiday" / "photo.raw", 3 << 20, 1);
  write_random(outbox() / "holiday" / "notes" / "day 1.txt", 100, 2);
  const uint64_t total = (3 << 20) + 100;
  auto bob = user("bob@example.com");

  struct Case {
    std::vector<std::string> to;
    std::string who;
  };
  const std::vector<Case> cases = {
      {{}, "anyone with this ticket can download; send it privately. ctrl-c to stop.\n"},
      {{"--to", "Bob@Example.com, ann@example.com", "--to", "cy@example.com"},
       "only bob@example.com, ann@example.com, cy@example.com can download, signed in with Kivo Transfer. ctrl-c "
       "to stop.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    fs::remove_all(inbox());
    std::string ticket;
    auto sender = share("holiday", c.to, user("ann@example.com"), ticket);
    ASSERT_FALSE(ticket.empty());
    const std::string ready = "sharing 2 files, " + transfer::byte_amount(total) +
                              "\non the other device run:\n\n  kivo receive " + ticket + "\n\n" + c.who;
    EXPECT_EQ(sender->out(), ready);

    auto receiver = kivo_in(inbox(), {"receive", ticket}, bob, PtyStreams::terminal());
    auto got = receiver->wait();
    ASSERT_EQ(got.status, 0) << got.terminal;
    // The bar cleared, the saved line last; a transfer this quick may end before its path is
    // reported, so the path line (only ever above the bar) may be missing.
    auto lines = without(render_screen(got.terminal).lines, "connected directly");
    EXPECT_EQ(lines, (std::vector<std::string>{"done, saved " + (inbox() / "holiday").string(), ""}))
        << got.terminal;
    EXPECT_EQ(read_file(inbox() / "holiday" / "photo.raw"), read_file(outbox() / "holiday" / "photo.raw"));
    EXPECT_EQ(read_file(inbox() / "holiday" / "notes" / "day 1.txt"),
              read_file(outbox() / "holiday" / "notes" / "day 1.txt"));
    EXPECT_EQ(entries(inbox()), (std::vector<std::string>{"holiday", "holiday/notes", "holiday/notes/day 1.txt",
                                                          "holiday/photo.raw"}));

    ASSERT_TRUE(sender->wait_for("receiver disconnected\n")) << sender->out();
    sender->press_ctrl_c();
    auto sent = sender->wait();
    EXPECT_EQ(sent.status, 0) << sent.terminal;
    // After the ready text: the receiver's lines, and nothing once stopped.
    ASSERT_TRUE(sent.out.starts_with(ready));
    std::string after = sent.out.substr(ready.size());
    EXPECT_EQ(without(lines_of(after), "connected directly"),
              (std::vector<std::string>{"receiver connected", "receiver disconnected"}))
        << after;
    // The hashing bar was drawn on standard error and taken off before the ticket.
    EXPECT_TRUE(contains(sent.terminal, "hashing ")) << sent.terminal;
    for (const auto& line : render_screen(sent.terminal).lines) EXPECT_FALSE(line.starts_with("hashing")) << line;
    // The share's store is gone.
    EXPECT_EQ(temporary_left(), std::vector<std::string>{});
  }
}

TEST_F(KivoTransfer, OnPipesOnlyPlainLines) {
  write_random(outbox() / "one.bin", 200000, 3);
  std::string ticket;
  auto sender = share("one.bin", {}, user("ann@example.com"), ticket);
  // One file is still "files".
  EXPECT_TRUE(sender->out().starts_with("sharing 1 files, " + transfer::byte_amount(200000) + "\n"));

  auto receiver = kivo_in(inbox(), {"receive", ticket}, user("bob@example.com"), PtyStreams::pipes());
  auto got = receiver->wait();
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "done, saved " + (inbox() / "one.bin").string() + "\n");
  EXPECT_TRUE(got.err == "" || got.err == "connected directly\n") << got.err;
  EXPECT_EQ(read_file(inbox() / "one.bin"), read_file(outbox() / "one.bin"));
  sender->press_ctrl_c();
  EXPECT_EQ(sender->wait().status, 0);
}

TEST_F(KivoTransfer, VerboseHidesBothBars) {
  write_random(outbox() / "big.bin", 4 << 20, 4);
  auto ann = user("ann@example.com");
  std::string ticket;
  auto sender = share("big.bin", {"-v"}, ann, ticket);
  ASSERT_FALSE(ticket.empty());
  auto receiver = kivo_in(inbox(), {"-v", "receive", ticket}, user("bob@example.com"), PtyStreams{true, false, true});
  auto got = receiver->wait();
  ASSERT_EQ(got.status, 0) << got.terminal;
  EXPECT_EQ(got.out, "done, saved " + (inbox() / "big.bin").string() + "\n");
  // The log on the terminal, but never a bar: no line erasing, no bar text.
  EXPECT_TRUE(contains(got.terminal, "DEBUG")) << got.terminal;
  EXPECT_FALSE(contains(got.terminal, "\x1b[2K")) << got.terminal;
  EXPECT_FALSE(contains(got.terminal, "/" + transfer::byte_amount(4 << 20) + " ")) << got.terminal;

  sender->press_ctrl_c();
  auto sent = sender->wait();
  EXPECT_EQ(sent.status, 0);
  EXPECT_TRUE(contains(sent.out, "receiver connected\n")) << sent.out;
  EXPECT_FALSE(contains(sent.terminal, "hashing ")) << sent.terminal;
  EXPECT_FALSE(contains(sent.terminal, "\x1b[2K")) << sent.terminal;
}

// A large file, so that a download can be caught half-way: the sender is frozen once the bar
// shows data, which keeps the rest from coming.
class KivoLargeTransfer : public KivoTransfer {
protected:
  static constexpr size_t size = 96 << 20;
  void SetUp() override { write_random(outbox() / "large.bin", size, 5); }

  // What the bar shows once at least a MiB has come.
  static std::string some_data() { return " MiB/" + transfer::byte_amount(size) + " "; }

  // A receive that has some data when the sender is frozen.
  std::unique_ptr<PtyProcess> receive_until_data(const std::string& ticket, PtyProcess& sender) {
    auto receiver = kivo_in(inbox(), {"receive", ticket}, user("bob@example.com"), PtyStreams::terminal());
    EXPECT_TRUE(receiver->wait_for(some_data())) << receiver->terminal();
    sender.signal(SIGSTOP);
    return receiver;
  }
};

// The text of the first bar drawn on a terminal, up to its "/".
std::string first_bar_position(const std::string& terminal) {
  auto at = terminal.find("\x1b[2K");
  if (at == std::string::npos) return "";
  at += 4;
  return terminal.substr(at, terminal.find('/', at) - at);
}

TEST_F(KivoLargeTransfer, CtrlCStopsAReceiveAndTheSameCommandResumes) {
  std::string ticket;
  auto sender = share("large.bin", {}, user("ann@example.com"), ticket);
  auto receiver = receive_until_data(ticket, *sender);
  // The connection lives on while the sender is frozen: its path is reported above the bar.
  ASSERT_TRUE(receiver->wait_for("connected directly\r\n")) << receiver->terminal();
  receiver->press_ctrl_c();
  auto stopped = receiver->wait();
  sender->signal(SIGCONT);
  ASSERT_EQ(stopped.status, 1) << stopped.terminal;
  auto screen = render_screen(stopped.terminal);
  // The path line stays, the bar is gone, the stop error says where the data is.
  ASSERT_GE(screen.lines.size(), 4u) << stopped.terminal;
  EXPECT_EQ(screen.lines[0], "connected directly");
  EXPECT_TRUE(screen.lines[1].starts_with("Error: data so far is kept in " + inbox().string() + "/.")) << stopped.terminal;
  EXPECT_TRUE(screen.lines[1].ends_with("; receive the same ticket there to resume")) << stopped.terminal;
  EXPECT_EQ(std::vector<std::string>(screen.lines.begin() + 2, screen.lines.end()),
            (std::vector<std::string>{"", "Caused by:", "    stopped by user", ""}))
      << stopped.terminal;
  EXPECT_FALSE(fs::exists(inbox() / "large.bin"));
  ASSERT_FALSE(fs::is_empty(inbox()));

  // The same command in the same folder goes on from the data kept: its first bar already shows
  // MiBs. Frozen there for a moment, it lets the sender report the path too.
  auto again = kivo_in(inbox(), {"receive", ticket}, user("bob@example.com"), PtyStreams::terminal());
  ASSERT_TRUE(again->wait_for(some_data())) << again->terminal();
  again->signal(SIGSTOP);
  EXPECT_TRUE(first_bar_position(again->terminal()).ends_with(" MiB")) << again->terminal();
  EXPECT_TRUE(sender->wait_for("connected directly\n")) << sender->out();
  again->signal(SIGCONT);
  auto done = again->wait();
  ASSERT_EQ(done.status, 0) << done.terminal;
  EXPECT_EQ(render_screen(done.terminal).lines.back(), "");
  EXPECT_TRUE(contains(terminal_lines(done.terminal), "done, saved " + (inbox() / "large.bin").string() + "\n"));
  EXPECT_EQ(read_file(inbox() / "large.bin"), read_file(outbox() / "large.bin"));
  // Nothing but the file is left.
  EXPECT_EQ(entries(inbox()), std::vector<std::string>{"large.bin"});

  ASSERT_TRUE(collect_until(*sender, [](const PtyProcess& p) {
    return std::ranges::count(lines_of(p.out()), std::string("receiver disconnected")) == 2;
  })) << sender->out();
  sender->press_ctrl_c();
  auto sent = sender->wait();
  EXPECT_EQ(sent.status, 0);
  auto lines = lines_of(sent.out);
  EXPECT_EQ(std::ranges::count(lines, std::string("receiver connected")), 2) << sent.out;
  EXPECT_EQ(std::ranges::count(lines, std::string("receiver disconnected")), 2) << sent.out;
  EXPECT_EQ(temporary_left(), std::vector<std::string>{});
}

TEST_F(KivoLargeTransfer, CtrlCWhileHashingEndsCleanly) {
  auto sender = kivo_in(outbox(), {"send", "large.bin"}, user("ann@example.com"), PtyStreams{true, false, true});
  ASSERT_TRUE(sender->wait_for("hashing ")) << sender->terminal();
  sender->press_ctrl_c();
  auto done = sender->wait();
  EXPECT_EQ(done.status, 0) << done.terminal;
  // No bar line stays on the terminal, and the share's store is removed.
  for (const auto& line : render_screen(done.terminal).lines) EXPECT_FALSE(line.starts_with("hashing")) << line;
  EXPECT_EQ(temporary_left(), std::vector<std::string>{});
}

TEST_F(KivoLargeTransfer, ALostSenderIsRetriedWithTheReason) {
  std::string ticket;
  auto sender = share("large.bin", {}, user("ann@example.com"), ticket);
  auto receiver = receive_until_data(ticket, *sender);
  // The sender stops sharing half-way.
  sender->signal(SIGINT);
  sender->signal(SIGCONT);
  EXPECT_EQ(sender->wait().status, 0);
  // The lost attempt's reason inside the parentheses, then the next attempts with growing pauses
  // while the sender stays away.
  ASSERT_TRUE(receiver->wait_for("retry 2 in 2s")) << receiver->terminal();
  receiver->press_ctrl_c();
  auto stopped = receiver->wait();
  EXPECT_EQ(stopped.status, 1) << stopped.terminal;
  std::vector<std::string> retries;
  for (const auto& line : render_screen(stopped.terminal).lines)
    if (contains(line, "; retry ")) retries.push_back(line);
  ASSERT_GE(retries.size(), 2u) << stopped.terminal;
  EXPECT_TRUE(retries[0].starts_with("connection lost (")) << retries[0];
  EXPECT_TRUE(retries[0].ends_with("); retry 1 in 1s")) << retries[0];
  EXPECT_GT(retries[0].size(), std::string("connection lost (); retry 1 in 1s").size()) << retries[0];
  EXPECT_TRUE(retries[1].ends_with("; retry 2 in 2s")) << retries[1];
}

TEST_F(KivoTransfer, WithoutADirectPathTheReceiverWaitsForRelayPermission) {
  write_random(outbox() / "one.bin", 300000, 6);
  auto ann = user("ann@example.com");
  ann["KIVO_RELAY_ONLY"] = "1";
  std::string ticket;
  auto sender = share("one.bin", {}, ann, ticket);
  auto bob = user("bob@example.com");

  auto receiver = kivo_in(inbox(), {"receive", ticket}, bob, PtyStreams{true, false, true});
  ASSERT_TRUE(receiver->wait_for("retry 2 in 2s")) << receiver->terminal();
  receiver->press_ctrl_c();
  auto stopped = receiver->wait();
  EXPECT_EQ(stopped.status, 1) << stopped.terminal;
  std::string said = terminal_lines(stopped.terminal);
  // Each attempt saw only the relay, and the retries count up with growing pauses.
  auto lines = lines_of(said);
  ASSERT_GE(lines.size(), 4u) << said;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
            (std::vector<std::string>{
                "connected through the relay",
                "no direct connection to the sender; retry 1 in 1s, or run with --relay to go through the relay",
                "connected through the relay",
                "no direct connection to the sender; retry 2 in 2s, or run with --relay to go through the relay"}))
      << said;
  EXPECT_EQ(stopped.out, "");

  // With --relay the same ticket comes through the relay.
  auto relayed = kivo_in(inbox(), {"receive", ticket, "--relay"}, bob, PtyStreams{true, false, true});
  auto got = relayed->wait();
  ASSERT_EQ(got.status, 0) << got.terminal;
  EXPECT_EQ(got.out, "done, saved " + (inbox() / "one.bin").string() + "\n");
  EXPECT_EQ(read_file(inbox() / "one.bin"), read_file(outbox() / "one.bin"));

  // The sender saw the failed attempts' connections through the relay.
  ASSERT_TRUE(sender->wait_for("connected through the relay\n")) << sender->out();
  sender->press_ctrl_c();
  EXPECT_EQ(sender->wait().status, 0);
}

TEST_F(KivoTransfer, MonthlyLimitIsPrecededByTheGoProHint) {
  write_random(outbox() / "one.bin", 300000, 7);
  const uint64_t limit = 53687091200ULL;
  auto busy = user("busy@example.com", limit - 1000);
  const std::string said = "go Pro for unlimited transfers: " + service_.url() + "/account\nError: monthly limit reached";
  for (auto streams : {PtyStreams::pipes(), PtyStreams{true, false, true}}) {
    auto sender = kivo_in(outbox(), {"send", "one.bin"}, busy, streams);
    auto done = sender->wait();
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, "");
    if (!streams.err) {
      EXPECT_TRUE(done.err.starts_with(said)) << done.err;
    } else {
      // On the terminal the hint stands above the error, no bar line left between them.
      auto lines = render_screen(done.terminal).lines;
      ASSERT_GE(lines.size(), 2u) << done.terminal;
      EXPECT_EQ(lines[0], "go Pro for unlimited transfers: " + service_.url() + "/account") << done.terminal;
      EXPECT_TRUE(lines[1].starts_with("Error: monthly limit reached")) << done.terminal;
    }
  }
  EXPECT_EQ(temporary_left(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo::test
