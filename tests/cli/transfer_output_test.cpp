// What `kivo send` and `kivo receive` print for the library's events: exact texts, streams, and
// what happens to the bar, on a recorded terminal.
#include "cli/src/transfer_output.hpp"
#include "tests/support/terminal_screen.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
namespace tev = transfer::event;

// Feeds hand-made library events to the handlers from `cli` and compares what they print, with no
// network or files involved. A test makes a Streams, hands its bar to a handler and then reads
// either the recorded text or, through render_screen, the lines a user would see after the drawing
// escapes took effect. Standard output is a separate stream, so a text sent to the wrong place
// shows up. The bar takes its time from Streams::now, so time passes only when a test adds to it.
blobs::BlobTicket a_ticket() {
  std::array<uint8_t, 32> id;
  // The result of from_bytes is dereferenced directly below, so these bytes have to be ones it
  // accepts as an id.
  id.fill(0x66);
  id[0] = 0x58;
  return blobs::BlobTicket(net::EndpointAddr(*net::EndpointId::from_bytes(id)), blobs::Hash::make("files"),
                           blobs::BlobFormat::HashSeq);
}

// Standard error as a terminal (recorded), standard output as a stream.
struct Streams {
  std::string err;
  std::ostringstream out;
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};

  // The callbacks capture `this`: the Streams has to outlive the bar and stay where it is. The
  // width is fixed at 60 columns, so the drawn lines don't depend on the terminal running the
  // tests.
  std::shared_ptr<cli::ProgressBar> bar(std::string_view tmpl, bool terminal = true) {
    cli::DrawTarget target{[this](std::string_view text) { err += text; }, terminal, [] { return size_t{60}; }};
    auto made = cli::ProgressBar::make(tmpl, std::move(target), [this] { return now; });
    EXPECT_TRUE(made);
    return std::shared_ptr<cli::ProgressBar>(std::move(*made));
  }
  std::vector<std::string> err_screen() const { return render_screen(err).lines; }
};

TEST(AllowList, JoinsTheValuesAndReadsThemAsAddresses) {
  // One value may hold several addresses separated by commas. The result is a flat list in the
  // order given, with spaces trimmed and letters lowered.
  auto three = cli::allow_list({"Ann@Example.com, bob@example.org", "carl@example.net"});
  ASSERT_TRUE(three) << three.error().report();
  EXPECT_EQ(*three, (std::vector<std::string>{"ann@example.com", "bob@example.org", "carl@example.net"}));

  // No values is a success with an empty list, which the share output below words as "anyone with
  // this ticket".
  auto none = cli::allow_list({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One wrong entry refuses the whole list, and the message quotes that entry alone, even when it
  // follows a good one in the same value.
  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"bob"}, "\"bob\" isn't an email address"},
      {{"ann@example.com", "bob"}, "\"bob\" isn't an email address"},
      {{"ann@example.com,bob"}, "\"bob\" isn't an email address"},
  };
  for (const auto& [to, message] : bad) {
    auto list = cli::allow_list(to);
    ASSERT_FALSE(list) << to.back();
    EXPECT_EQ(list.error().report(), message);
  }
}

TEST(ShareOutput, PrintsTheExactTextsOnStandardOutput) {
  const std::string ticket = a_ticket().to_string();
  struct Case {
    std::vector<std::string> allowed;
    std::vector<transfer::Event> events;
    std::string out;
  };
  // An empty list and a filled one choose different closing sentences. Sizes change unit at 1024:
  // 512 stays "512 B", while 1536 / 1024 gives "1.50 KiB".
  const std::vector<Case> cases = {
      {{},
       {tev::Ready{1, 512, a_ticket()}},
       "sharing 1 files, 512 B\non the other device run:\n\n  kivo receive " + ticket +
           "\n\nanyone with this ticket can download; send it privately. ctrl-c to stop.\n"},
      {{"ann@example.com", "bob@example.org"},
       {tev::Ready{3, 1536, a_ticket()}},
       "sharing 3 files, 1.50 KiB\non the other device run:\n\n  kivo receive " + ticket +
           "\n\nonly ann@example.com, bob@example.org can download, signed in with Kivo Transfer. ctrl-c to stop.\n"},
      {{},
       {tev::Connected{}, tev::Path{true}, tev::Path{false}, tev::Disconnected{}},
       "receiver connected\nconnected directly\nconnected through the relay\nreceiver disconnected\n"},
      // What the share side does not show.
      {{}, {tev::Progress{10, 20, 1}, tev::Retry{"x", 1s, 1, false}, tev::Hashing{1, 2}}, ""},
  };
  for (const auto& c : cases) {
    Streams s;
    auto handler = cli::share_event_handler(s.bar(cli::hashing_template),
                                            std::make_shared<const std::vector<std::string>>(c.allowed), s.out);
    for (const auto& e : c.events) handler(e);
    EXPECT_EQ(s.out.str(), c.out);
  }
}

TEST(ShareOutput, TheHashingBarFollowsHashingAndIsGoneOnceReady) {
  Streams s;
  auto bar = s.bar(cli::hashing_template);
  auto handler = cli::share_event_handler(bar, std::make_shared<const std::vector<std::string>>(), s.out);
  handler(tev::Hashing{0, 2048});
  s.now += 1s;
  handler(tev::Hashing{1024, 2048});
  auto screen = s.err_screen();
  ASSERT_EQ(screen.size(), 1u);
  // 1024 of 2048 bytes reads as 1.00 KiB/2.00 KiB, and the # shows that the filled part has begun.
  // Only this prefix is compared.
  EXPECT_TRUE(screen[0].starts_with("hashing 1.00 KiB/2.00 KiB #")) << screen[0];
  EXPECT_EQ(s.out.str(), "");

  handler(tev::Ready{2, 2048, a_ticket()});
  EXPECT_TRUE(bar->is_finished());
  EXPECT_EQ(s.err_screen(), std::vector<std::string>{""});
  // Nothing draws it again.
  s.now += 1s;
  // The handler still holds the finished bar, so a late report does reach it; drawn, it would
  // appear below the ticket.
  handler(tev::Hashing{2048, 2048});
  EXPECT_EQ(s.err_screen(), std::vector<std::string>{""});
}

TEST(ShareOutput, MonthlyLimitHintStaysAboveTheClearedBar) {
  Streams s;
  auto bar = s.bar(cli::hashing_template);
  bar->set_length(100);
  bar->set_position(100);
  // The limit message lies beneath the context "could not share", so looking only at the outermost
  // text would miss it.
  const Error refused =
      Error::msg("monthly limit reached: this month's allowance for sending is used").context("could not share");
  cli::share_failure_hint(*bar, refused, "https://kivo.example/account");
  // Clearing after the hint must take away the bar's line alone, leaving the hint and an empty
  // line.
  bar->finish_and_clear();
  EXPECT_EQ(s.err_screen(), (std::vector<std::string>{"go Pro for unlimited transfers: https://kivo.example/account", ""}));

  Streams other;
  auto other_bar = other.bar(cli::hashing_template);
  cli::share_failure_hint(*other_bar, Error::msg("the relay isn't reachable"), "https://kivo.example/account");
  EXPECT_EQ(other.err, "");
}

TEST(ReceiveOutput, RetryAndPathLinesAboveTheBar) {
  struct Case {
    transfer::Event event;
    std::string line;
  };
  // With the last field true, the given reason is dropped for a fixed phrase, as "x" shows; with
  // false it is printed inside the parentheses. The pause is passed in, not computed from the
  // attempt number.
  const std::vector<Case> cases = {
      {tev::Path{true}, "connected directly"},
      {tev::Path{false}, "connected through the relay"},
      {tev::Retry{"no direct connection to the sender, and the relay is off", 1s, 1, true},
       "no direct connection to the sender; retry 1 in 1s, or run with --relay to go through the relay"},
      {tev::Retry{"x", 32s, 6, true},
       "no direct connection to the sender; retry 6 in 32s, or run with --relay to go through the relay"},
      {tev::Retry{"download failed: connection closed: timed out", 4s, 3, false},
       "connection lost (download failed: connection closed: timed out); retry 3 in 4s"},
      // A reason chosen by the other side cannot move the cursor, colour the terminal or break the line.
      {tev::Retry{"closed: \x1b[2K\x1b[31mupdate now\nrun evil", 2s, 2, false},
       "connection lost (closed: \\u{1b}[2K\\u{1b}[31mupdate now\\nrun evil); retry 2 in 2s"},
  };
  for (const auto& c : cases) {
    Streams s;
    auto bar = s.bar(cli::download_template);
    auto handler = cli::receive_event_handler(bar);
    // Puts a bar on the screen first, so the event's line has to be inserted above it and the bar
    // drawn again below.
    handler(tev::Progress{512, 2048, 1});
    handler(c.event);
    auto screen = s.err_screen();
    ASSERT_EQ(screen.size(), 2u) << s.err;
    EXPECT_EQ(screen[0], c.line);
    EXPECT_TRUE(screen[1].starts_with("512 B/2.00 KiB ")) << screen[1];
    // A colour code let through from a reason would count here even if the visible line looked
    // right.
    EXPECT_EQ(render_screen(s.err).other_escapes, 0) << s.err;
  }

  // Hidden (-v) or not a terminal: the same lines, plain, and nothing else.
  Streams plain;
  // One handler serves all the cases, so the lines add up in order and the final comparison covers
  // the whole stream.
  auto handler = cli::receive_event_handler(plain.bar(cli::download_template, /*terminal=*/false));
  for (const auto& c : cases) {
    // Time and progress move on before each event, giving the bar a chance to draw that it must
    // not take.
    plain.now += 1s;
    handler(tev::Progress{1024, 2048, 1});
    handler(c.event);
  }
  std::string expected;
  for (const auto& c : cases) expected += c.line + "\n";
  EXPECT_EQ(plain.err, expected);
  EXPECT_EQ(plain.out.str(), "");
}

TEST(ReceiveOutput, ARetryRestartsTheRate) {
  Streams s;
  // The template is the rate alone, so the last screen line can be compared whole.
  auto bar = s.bar("{binary_bytes_per_sec}");
  auto handler = cli::receive_event_handler(bar);
  handler(tev::Progress{0, 100 << 20, 1});
  s.now += 10s;
  // 10 MiB in 10 s gives 1.00 MiB/s.
  handler(tev::Progress{10 << 20, 100 << 20, 1});
  EXPECT_EQ(s.err_screen().back(), "1.00 MiB/s");
  handler(tev::Retry{"timed out", 16s, 5, false});
  s.now += 16s;
  // The new rate counts from this report, not from the Retry: 2 MiB in the next second is 2.00
  // MiB/s, whereas including the 16 s pause would give about 0.12.
  handler(tev::Progress{10 << 20, 100 << 20, 1});
  s.now += 1s;
  handler(tev::Progress{12 << 20, 100 << 20, 1});
  EXPECT_EQ(s.err_screen().back(), "2.00 MiB/s");
}

TEST(ReceiveOutput, SavedLineAfterTheBarIsCleared) {
  Streams s;
  auto bar = s.bar(cli::download_template);
  bar->set_length(10);
  bar->set_position(10);
  // The bar is still unfinished here, so print_saved has to clear it itself; otherwise the saved
  // line would run into the bar when both streams are one terminal.
  cli::print_saved(*bar, "/home/ann/Downloads/photos", s.out);
  EXPECT_EQ(s.out.str(), "done, saved /home/ann/Downloads/photos\n");
  EXPECT_EQ(s.err_screen(), std::vector<std::string>{""});
  EXPECT_TRUE(bar->is_finished());
}

TEST(ReceiveOutput, ShownPathReplacesBadBytesAndEscapesControls) {
  // Valid UTF-8 passes unchanged, and each bad byte becomes one replacement character, so \xff\xfe
  // gives two. The last literal is split because "fd" after \xae would be read as more hex digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/plain name", "/tmp/plain name"},
      {"/tmp/caf\xc3\xa9", "/tmp/caf\xc3\xa9"},
      {"/tmp/bad\xff\xfe", "/tmp/bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"/tmp/\xc3", "/tmp/\xef\xbf\xbd"},  // cut short
      {"/tmp/\x1b]0;owned\x07x", "/tmp/\\u{1b}]0;owned\\u{7}x"},
      {"/tmp/a\nb\rc", "/tmp/a\\nb\\rc"},
      {"/tmp/\xe2\x80\xae" "fdp.exe", "/tmp/\\u{202e}fdp.exe"},  // right-to-left override
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(cli::shown_path(raw), shown) << raw;
}

}  // namespace
}  // namespace kivo::test
