// The command line's progress bar, drawn into a recorded terminal with a clock the test moves.
#include "cli/src/progress_bar.hpp"
#include "cli/src/transfer_output.hpp"
#include "tests/support/terminal_screen.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using cli::BarState;
using cli::ProgressBar;

// A terminal that records every write, and a clock that only moves when told.
struct FakeTerminal {
  std::string output;
  std::vector<std::string> writes;
  size_t width = 60;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};

  cli::DrawTarget target(bool terminal = true) {
    return cli::DrawTarget{[this](std::string_view text) {
                             output += text;
                             writes.emplace_back(text);
                           },
                           terminal, [this] { return width; }};
  }
  cli::BarClock clock() {
    return [this] { return now; };
  }
  std::unique_ptr<ProgressBar> bar(std::string_view tmpl, bool terminal = true) {
    auto made = ProgressBar::make(tmpl, target(terminal), clock());
    EXPECT_TRUE(made) << made.error().report();
    return std::move(*made);
  }
  std::vector<std::string> screen() const { return render_screen(output).lines; }
};

TEST(ProgressBarTemplate, AcceptsTheProgramsTemplatesAndRefusesBrokenOnes) {
  EXPECT_TRUE(cli::parse_template(cli::hashing_template));
  EXPECT_TRUE(cli::parse_template(cli::download_template));
  EXPECT_TRUE(cli::parse_template("no keys at all"));
  EXPECT_TRUE(cli::parse_template(""));

  const std::vector<std::pair<std::string, std::string>> broken = {
      {"{bytes} {percent}", "unknown key {percent}"},
      {"{bytes", "unclosed"},
      {"bytes}", "without"},
      {"{wide_bar} {wide_bar}", "more than one {wide_bar}"},
      {"{}", "unknown key {}"},
  };
  for (const auto& [tmpl, fragment] : broken) {
    auto parsed = cli::parse_template(tmpl);
    ASSERT_FALSE(parsed) << tmpl;
    EXPECT_NE(parsed.error().report().find(fragment), std::string::npos) << tmpl << ": " << parsed.error().report();
  }
}

TEST(ProgressBarRender, LaysOutTheKeysAndFillsTheLineWithoutWrapping) {
  auto hashing = *cli::parse_template(cli::hashing_template);
  auto download = *cli::parse_template(cli::download_template);
  struct Case {
    const std::vector<cli::TemplatePart>* parts;
    BarState state;
    size_t width;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // 40 columns: 39 used, the bar takes what "hashing 512 B/1.00 KiB " leaves.
      {&hashing, {512, 1024, std::nullopt}, 40, "hashing 512 B/1.00 KiB ########--------"},
      {&hashing, {0, 1024, std::nullopt}, 40, "hashing 0 B/1.00 KiB ------------------"},
      {&hashing, {1024, 1024, std::nullopt}, 40, "hashing 1.00 KiB/1.00 KiB #############"},
      // Nothing to hash is all done; a position past the length is drawn full, not beyond.
      {&hashing, {0, 0, std::nullopt}, 30, "hashing 0 B/0 B #############"},
      {&hashing, {5000, 1024, std::nullopt}, 40, "hashing 4.88 KiB/1.00 KiB #############"},
      {&download, {1 << 20, 4 << 20, 1048576.0}, 60, "1.00 MiB/4.00 MiB #####------------------ 1.00 MiB/s eta 3s"},
      {&download, {0, 4 << 20, std::nullopt}, 50, "0 B/4.00 MiB ------------------------ 0 B/s eta -"},
      // A terminal narrower than the texts: the line is cut, never wrapped.
      {&download, {1 << 20, 4 << 20, 1048576.0}, 12, "1.00 MiB/4."},
  };
  for (const auto& c : cases) {
    std::string line = cli::render_bar(*c.parts, c.state, c.width);
    EXPECT_EQ(line, c.expected);
    EXPECT_LE(line.size(), c.width - 1);
  }
}

TEST(ProgressBarRender, TimeLeft) {
  struct Case {
    BarState state;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{0, 100, std::nullopt}, "-"},             // nothing measured yet
      {{0, 100, 0.0}, "-"},                      // stalled
      {{100, 100, std::nullopt}, "0s"},          // done
      {{0, 100, 100.0}, "1s"},
      {{0, 101, 100.0}, "2s"},                   // rounded up: never promises too little
      {{0, 5900, 100.0}, "59s"},
      {{0, 6000, 100.0}, "1m 00s"},
      {{0, 18500, 100.0}, "3m 05s"},
      {{0, 360000, 100.0}, "1h 00m"},
      {{0, 762000, 100.0}, "2h 07m"},
      {{0, UINT64_MAX, 1e-9}, "-"},              // beyond any sensible figure
  };
  for (const auto& c : cases) EXPECT_EQ(cli::eta_text(c.state), c.expected) << c.state.length;
}

TEST(ProgressBar, DrawsNothingUntilItHasALengthThenRedrawsAtMostTwentyTimesASecond) {
  FakeTerminal term;
  auto bar = term.bar(cli::hashing_template);
  bar->set_position(10);
  term.now += 1s;
  bar->set_position(20);
  EXPECT_EQ(term.output, "");

  bar->set_length(1000);
  EXPECT_EQ(term.output, "");
  bar->set_position(20);
  ASSERT_EQ(term.writes.size(), 1u);
  // A second of updates every millisecond: one redraw per 50 ms at most.
  for (int i = 1; i <= 1000; ++i) {
    term.now += 1ms;
    bar->set_position(20 + static_cast<uint64_t>(i) % 980);
  }
  EXPECT_LE(term.writes.size(), 1u + 20u);
  EXPECT_GE(term.writes.size(), 1u + 19u);  // and it does keep up
  // Each redraw is the whole line in place, one write each.
  for (const auto& w : term.writes) EXPECT_TRUE(w.starts_with("\r\x1b[2K")) << w;
  auto screen = term.screen();
  ASSERT_EQ(screen.size(), 1u);
  EXPECT_TRUE(screen[0].starts_with("hashing ")) << screen[0];
  EXPECT_EQ(screen[0].size(), term.width - 1);
}

TEST(ProgressBar, LinesPrintedAboveStayAndTheBarStaysLast) {
  FakeTerminal term;
  auto bar = term.bar(cli::download_template);
  bar->println("before the bar has a length");
  bar->set_length(2048);
  bar->set_position(1024);  // within the redraw limit: not drawn yet
  bar->println("connected directly");
  term.now += 1s;
  bar->set_position(2048);
  bar->println("connection lost (timed out); retry 1 in 1s");

  auto screen = term.screen();
  ASSERT_EQ(screen.size(), 4u) << term.output;
  EXPECT_EQ(screen[0], "before the bar has a length");
  EXPECT_EQ(screen[1], "connected directly");
  EXPECT_EQ(screen[2], "connection lost (timed out); retry 1 in 1s");
  EXPECT_TRUE(screen[3].starts_with("2.00 KiB/2.00 KiB ")) << screen[3];
  // A printed line and the bar drawn again below it are one write, so no other thread's
  // drawing can come between them.
  EXPECT_TRUE(term.writes.back().starts_with("\r\x1b[2Kconnection lost")) << term.writes.back();
  EXPECT_NE(term.writes.back().find("2.00 KiB/2.00 KiB"), std::string::npos);
  // No colours.
  EXPECT_EQ(render_screen(term.output).other_escapes, 0);
}

TEST(ProgressBar, ClearedWhenFinishedOrDroppedUnfinished) {
  {
    FakeTerminal term;
    {
      auto bar = term.bar(cli::hashing_template);
      bar->set_length(100);
      bar->set_position(50);
      bar->println("kept");
    }
    EXPECT_EQ(term.screen(), (std::vector<std::string>{"kept", ""}));
  }
  {
    FakeTerminal term;
    auto bar = term.bar(cli::hashing_template);
    bar->set_length(100);
    bar->finish_and_clear();
    EXPECT_TRUE(bar->is_finished());
    const size_t writes = term.writes.size();
    // Finished is for good: no further drawing, no second clearing when released.
    term.now += 1s;
    bar->set_length(200);
    bar->set_position(100);
    bar->println("after");
    bar.reset();
    EXPECT_EQ(term.writes.size(), writes + 1);
    EXPECT_EQ(term.screen(), (std::vector<std::string>{"after", ""}));
  }
  {
    // A bar that never had a length writes nothing when it goes.
    FakeTerminal term;
    term.bar(cli::hashing_template).reset();
    EXPECT_EQ(term.output, "");
  }
}

TEST(ProgressBar, NoTerminalMeansPlainLinesOnly) {
  FakeTerminal term;
  {
    auto bar = term.bar(cli::download_template, /*terminal=*/false);
    bar->set_length(100);
    for (int i = 0; i < 10; ++i) {
      term.now += 1s;
      bar->set_position(static_cast<uint64_t>(i) * 10);
    }
    bar->println("connected through the relay");
    bar->reset_eta();
    bar->println("no direct connection to the sender; retry 1 in 1s, or run with --relay to go through the relay");
  }
  EXPECT_EQ(term.output,
            "connected through the relay\n"
            "no direct connection to the sender; retry 1 in 1s, or run with --relay to go through the relay\n");
  EXPECT_FALSE(cli::stderr_target(/*hidden=*/true).terminal);
}

TEST(ProgressBar, RateAndTimeLeftRestartAfterAReset) {
  FakeTerminal term;
  term.width = 100;
  auto bar = term.bar("{bytes} {binary_bytes_per_sec} eta {eta}");
  const uint64_t mib = 1 << 20;
  bar->set_length(100 * mib);
  // 1 MiB/s for ten seconds.
  for (uint64_t s = 1; s <= 10; ++s) {
    term.now += 1s;
    bar->set_position(s * mib);
  }
  EXPECT_EQ(term.screen().back(), "10.00 MiB 1.00 MiB/s eta 1m 30s");

  // A retry: a minute's pause with no data, then 4 MiB/s. Measured from the reset the rate is
  // the new one; counting the pause in it would show well below 1 MiB/s.
  bar->println("connection lost (timed out); retry 1 in 32s");
  bar->reset_eta();
  term.now += 60s;
  bar->set_position(10 * mib);  // the next attempt's first report: where measuring starts again
  for (uint64_t s = 1; s <= 5; ++s) {
    term.now += 1s;
    bar->set_position((10 + 4 * s) * mib);
  }
  EXPECT_EQ(term.screen().back(), "30.00 MiB 4.00 MiB/s eta 18s");
}

TEST(ProgressBar, ConcurrentUpdatesAndLinesNeverTearALine) {
  FakeTerminal term;
  std::atomic<int64_t> ticks{0};
  // The clock moves with every read, so that redraws keep happening while lines are printed.
  auto clock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(10 * ++ticks)); };
  auto made = ProgressBar::make(cli::hashing_template, term.target(), clock);
  ASSERT_TRUE(made);
  auto shared = std::shared_ptr<ProgressBar>(std::move(*made));
  shared->set_length(1'000'000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        shared->set_position(static_cast<uint64_t>(t * 1000 + i));
        if (i % 20 == 0) shared->println("line " + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  shared->finish_and_clear();

  auto screen = term.screen();
  ASSERT_EQ(screen.size(), 4u * 10u + 1u) << term.output;
  // Every line is one printed line, whole, with nothing of the bar in it.
  for (size_t i = 0; i + 1 < screen.size(); ++i) {
    EXPECT_TRUE(screen[i].starts_with("line ")) << screen[i];
    EXPECT_EQ(screen[i].find('#'), std::string::npos) << screen[i];
    EXPECT_EQ(screen[i].find("hashing"), std::string::npos) << screen[i];
  }
  EXPECT_EQ(screen.back(), "");
}

}  // namespace
}  // namespace kivo::test
