// The per-frame logic driven headless: the status summary and its figures, the frame's own
// steps, the tray's actions and the account results.
#include "desktop/src/gui/clock.hpp"
#include "desktop/src/gui/status.hpp"
#include "tests/desktop/app_fixture.hpp"

#include <limits>

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;
using test::a_ticket;

// The result is rounded down, and 100 is kept for a finished transfer: 999 of 1000 is 99.9 and
// gives 99. Nothing to do, 0 of 0, counts as finished, and 1001 of 1000 is held at 100.
TEST(Percent, CappedAt99UntilDoneAndExactForEverySize) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t done, total;
    unsigned percent;
  };
  // `MAX` is odd, so `MAX / 2` is just under half and gives 49, not 50. `MAX - 1` misses the end
  // by a single byte and must stay at 99, which a calculation in floating point could round up to
  // 100.
  const Case cases[] = {
      {0, 0, 100},
      {0, 1, 0},
      {999, 1000, 99},
      {1000, 1000, 100},
      {1001, 1000, 100},
      {1, 3, 33},
      {2, 3, 66},
      // done × 100 no longer fits in 64 bits
      {1'000'000'000'000'000'000ull, 2'000'000'000'000'000'000ull, 50},
      {MAX / 2, MAX, 49},
      {MAX - 1, MAX, 99},
      {MAX, MAX, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(percent(c.done, c.total), c.percent) << c.done << " of " << c.total;
}

TEST(RateSuffix, TheClockTimeOnlyWhileLessThanADayIsLeft) {
  // The same `wall` goes into the call and into the expected text, so a minute that turns over
  // during the test can't make them differ.
  const auto wall = std::chrono::system_clock::now();
  // Without a known rate there is no estimate, and the suffix is empty.
  EXPECT_EQ(rate_suffix(0, 1000, std::nullopt, wall), "");
  // 86,399 seconds left at 1,000 bytes a second.
  EXPECT_EQ(rate_suffix(1, 86'399'001, 1000.0, wall),
            " \u00b7 about 24 hours left, done around " + clock::time(wall + 86399s));
  // 86,400,000 bytes at 1,000 a second take 86,400 seconds, exactly one day. That is where the
  // clock time is dropped, while the rounded duration reads the same as one second earlier.
  EXPECT_EQ(rate_suffix(0, 86'400'000, 1000.0, wall), " \u00b7 about 24 hours left");
  // More done than the total, 500 of 100, counts as nothing left. A plain unsigned 100 - 500 would
  // wrap round to a huge remainder.
  EXPECT_EQ(rate_suffix(500, 100, 10.0, wall), " \u00b7 about 0 seconds left, done around " + clock::time(wall));
}

// Gives these tests their own suite name. A signed-in `start()` has already applied the account
// message, so the channel is empty and no frame is due when a test begins.
class Logic : public test::AppFixture {};

TEST_F(Logic, TheStatusSummaryFollowsThePhase) {
  auto app = start();
  const Instant now = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  using Progress = std::optional<std::array<uint64_t, 3>>;
  struct Case {
    const char* name;
    bool busy;
    bool signed_in;
    Phase phase;
    Progress progress;
    StatusSummary summary;
  };
  // The three numbers are the bytes done, the total bytes and the count of files: 1024 of 2048 in
  // 2 files reads as 50%, "2.00 KiB" and "2 files".
  const Progress half = std::array<uint64_t, 3>{1024, 2048, 2};
  // While busy, the phase picks the text, and within `Sharing` the final flag wins over the
  // figures: with it set, the detail is "The receiver has everything" although progress stands at
  // half. When not busy, being signed out comes first, ahead of `Done`, and a leftover `Hashing`
  // reads as ready. A retry due in 5 s shows the countdown, one due now shows "reconnecting".
  const Case cases[] = {
      {"hashing", true, true, phase::Hashing{512, 2048}, {},
       {"Preparing \u201cPhotos\u201d", "Checked 512 B of 2.00 KiB", MenuState::hashing}},
      {"everything sent", true, true, phase::Sharing{"t", 2, 2048, 1, true}, half,
       {"Sharing \u201cPhotos\u201d \u00b7 2.00 KiB", "The receiver has everything", MenuState::sharing}},
      {"nobody connected", true, true, phase::Sharing{"t", 2, 2048, 0, false}, half,
       {"Sharing \u201cPhotos\u201d \u00b7 2.00 KiB", "Waiting for the receiver", MenuState::sharing}},
      {"a receiver fetching", true, true, phase::Sharing{"t", 2, 2048, 1, false}, half,
       {"Sharing \u201cPhotos\u201d \u00b7 2.00 KiB", "Receiver has 50%", MenuState::sharing}},
      {"a receiver without progress", true, true, phase::Sharing{"t", 2, 2048, 1, false}, {},
       {"Sharing \u201cPhotos\u201d \u00b7 2.00 KiB", "Receiver connected", MenuState::sharing}},
      {"connecting", true, true, phase::Connecting{}, {},
       {"Receiving", "Connecting to the sender\u2026", MenuState::receiving}},
      {"no direct path", true, true, phase::Retrying{now + 5s, 2, true}, half,
       {"Receiving 2 files \u00b7 2.00 KiB", "No direct connection \u00b7 retrying in 5 s", MenuState::retrying}},
      {"connection lost", true, true, phase::Retrying{now, 1, false}, {},
       {"Receiving", "Connection lost \u00b7 reconnecting\u2026", MenuState::retrying}},
      {"receiving", true, true, phase::Receiving{}, std::array<uint64_t, 3>{999, 1000, 1},
       {"Receiving 1 file \u00b7 1000 B", "99%", MenuState::receiving}},
      {"receiving, nothing yet", true, true, phase::Receiving{}, {}, {"Receiving", "0%", MenuState::receiving}},
      {"signed out", false, false, phase::Done{}, {}, {"Kivo Transfer \u00b7 not signed in", std::nullopt, MenuState::signed_out}},
      {"done", false, true, phase::Done{}, {}, {"Kivo Transfer \u00b7 download complete", std::nullopt, MenuState::signed_in}},
      {"failed", false, true, phase::Failed{"x"}, {}, {"Kivo Transfer \u00b7 transfer stopped", std::nullopt, MenuState::signed_in}},
      {"ready", false, true, phase::Idle{}, {}, {"Kivo Transfer \u00b7 ready", std::nullopt, MenuState::signed_in}},
      {"hashing ended", false, true, phase::Hashing{}, {}, {"Kivo Transfer \u00b7 ready", std::nullopt, MenuState::signed_in}},
  };
  // The name is set for every row, but only the hashing and sharing titles show it.
  app->sharing.emplace(std::vector<std::filesystem::path>{"/x/Photos"}, "Photos");
  for (const Case& c : cases) {
    app->busy = c.busy;
    app->signed_in = c.signed_in;
    app->phase = c.phase;
    app->progress = c.progress;
    // Both clocks are passed in, so "retrying in 5 s" is exact. No samples are set in this test,
    // so no time left is added to the details.
    const StatusSummary got = summarize(*app, now, wall);
    EXPECT_EQ(got.title, c.summary.title) << c.name;
    EXPECT_EQ(got.detail, c.summary.detail) << c.name;
    EXPECT_EQ(got.menu, c.summary.menu) << c.name;
  }
}

TEST_F(Logic, AKnownRateAddsTheTimeLeft) {
  auto app = start();
  const Instant now = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  app->busy = true;
  app->phase = phase::Receiving{};
  // 1,000 bytes in the last 10 seconds: 100 bytes a second, 1,000 bytes to go.
  app->samples = {{now - 10s, 0}, {now, 1000}};
  app->progress = std::array<uint64_t, 3>{1000, 2000, 3};
  EXPECT_EQ(summarize(*app, now, wall).detail, "50% \u00b7 about 10 seconds left, done around " + clock::time(wall + 10s));
  // Without a share's name the title still reads.
  app->phase = phase::Sharing{"t", 3, 2000, 1, false};
  // `sharing` was never filled here, so the quotes stay empty. The size is 2000 / 1024 = 1.953,
  // shown as 1.95 KiB.
  const StatusSummary sharing = summarize(*app, now, wall);
  EXPECT_EQ(sharing.title, "Sharing \u201c\u201d \u00b7 1.95 KiB");
  EXPECT_EQ(sharing.detail, "Receiver has 50% \u00b7 about 10 seconds left, done around " + clock::time(wall + 10s));
}

TEST_F(Logic, AnIdleFrameSetsTheSwitchAndTheSummaryAndAsksForNoTimedFrame) {
  struct Case {
    bool focused, hidden, signed_in, notify;
    const char* title;
  };
  // Notifications are off only when the window is both focused and not hidden. The third row has
  // focus but is hidden, so they stay on.
  const Case cases[] = {
      {true, false, true, false, "Kivo Transfer \u00b7 ready"},
      {false, false, true, true, "Kivo Transfer \u00b7 ready"},
      {true, true, false, true, "Kivo Transfer \u00b7 not signed in"},
  };
  for (const Case& c : cases) {
    // A new application for each row, because being signed in is settled at the start. `start`
    // leaves `notify_enabled` true, so in the first row `logic` has to switch it off.
    auto app = start(c.signed_in);
    shell_.has_focus = c.focused;
    app->hidden = c.hidden;
    app->logic(shell_);
    EXPECT_EQ(app->notify_enabled, c.notify) << c.title;
    EXPECT_EQ(app->status.title, c.title);
    // This relies on `start` having taken the frame that the account message asked for; otherwise
    // that request would still be pending here.
    EXPECT_FALSE(shell_.repaint->next_deadline());
  }
}

TEST_F(Logic, WhileATransferRunsEveryFrameAsksForAnotherASecondLater) {
  auto app = start();
  app->busy = true;
  for (int frame = 0; frame < 3; ++frame) {
    // The time is read before `logic` runs, so the lower bound holds however slow the machine is.
    const auto before = std::chrono::steady_clock::now();
    app->logic(shell_);
    const auto deadline = shell_.repaint->next_deadline();
    ASSERT_TRUE(deadline) << frame;
    EXPECT_GE(*deadline, before + 1s);
    // Taking the request clears it, so the deadline found in the next pass must come from that
    // pass's own call.
    EXPECT_TRUE(shell_.repaint->take_due(*deadline));
  }
}

// Both failures write to `notice`, so the text that remains tells which came last. Applied the
// other way round, the message about the account's deletion would be left.
TEST_F(Logic, MessagesAreAppliedInArrivalOrder) {
  auto app = start();
  app->post(update::Action{tray_action::TogglePanel{Anchor{10, 20, 30, 40}}});
  app->post(update::Deleted{std::unexpected(std::string("no network"))});
  app->post(update::CodeSent{std::unexpected(std::string("too many codes"))});
  app->logic(shell_);
  EXPECT_TRUE(app->panel_anchor);
  EXPECT_EQ(app->notice, "too many codes");
  // A single call of `logic` empties the channel; it doesn't take one message a frame.
  EXPECT_TRUE(app->rx.try_recv().error() == mpsc::TryRecvError::Empty);
}

// The times are passed in, so nothing sleeps. The panel closes at 100 ms: a click at 200 ms, 100
// ms later, is taken as the one that closed it, while a click at 400 ms, 300 ms later, opens it.
TEST_F(Logic, TogglePanelIgnoresTheClickThatJustClosedIt) {
  auto app = start();
  const Instant t0 = std::chrono::steady_clock::now();
  const TrayAction toggle = tray_action::TogglePanel{Anchor{100, 0, 24, 24}};
  app->panel_focus = PanelFocus::focused;
  app->on_action(toggle, t0);
  ASSERT_TRUE(app->panel_anchor);
  EXPECT_EQ(app->panel_anchor->x, 100);
  // Opening resets the focus state left from the last time. A stale `focused` would describe a
  // panel that has not been shown yet.
  EXPECT_EQ(app->panel_focus, PanelFocus::unset);
  // The panel loses focus to the tray icon and closes itself; the icon's click follows.
  app->panel_anchor.reset();
  // `panel_closed` is what the next click is measured against; an empty `panel_anchor` alone can't
  // tell a panel just closed from one closed long ago.
  app->panel_closed = t0 + 100ms;
  app->on_action(toggle, t0 + 200ms);
  EXPECT_FALSE(app->panel_anchor);
  // Later a click opens it again, and the next one closes it.
  app->on_action(toggle, t0 + 400ms);
  EXPECT_TRUE(app->panel_anchor);
  app->panel_focus = PanelFocus::requested;
  app->on_action(toggle, t0 + 2s);
  EXPECT_FALSE(app->panel_anchor);
  EXPECT_EQ(app->panel_focus, PanelFocus::unset);
}

TEST_F(Logic, RetryWakesTheWaitersAndMovesOnlyAWaitingReceiveForward) {
  auto app = start();
  const Instant now = std::chrono::steady_clock::now();
  // Taken before the action, so that it is already waiting when the wake-up comes.
  Notified waiting = app->retry_now.notified();
  app->phase = phase::Receiving{};
  app->on_action(tray_action::Retry{}, now);
  EXPECT_TRUE(waiting.is_notified());
  EXPECT_TRUE(std::holds_alternative<phase::Receiving>(app->phase));

  // Only the time moves, from 30 s ahead to now. The attempt number and the reason are kept, so
  // the count of tries goes on from 3.
  app->phase = phase::Retrying{now + 30s, 3, true};
  app->on_action(tray_action::Retry{}, now);
  const auto& retrying = std::get<phase::Retrying>(app->phase);
  EXPECT_EQ(retrying.retry_at, now);
  EXPECT_EQ(retrying.attempt, 3u);
  EXPECT_TRUE(retrying.no_direct);
}

// `Hashing` has no ticket yet, so nothing is copied and `copied_at` stays empty, which would
// otherwise claim a copy that didn't happen.
TEST_F(Logic, CopyPutsOnlyAReadyTicketOnTheClipboard) {
  auto app = start();
  const Instant now = std::chrono::steady_clock::now();
  app->phase = phase::Hashing{1, 2};
  app->on_action(tray_action::Copy{}, now);
  EXPECT_FALSE(shell_.clipboard);
  EXPECT_FALSE(app->copied_at);
  app->phase = phase::Sharing{.ticket = "blobticket"};
  app->on_action(tray_action::Copy{}, now);
  EXPECT_EQ(shell_.clipboard, "blobticket");
  EXPECT_TRUE(app->copied_at);
}

TEST_F(Logic, StopFiresTheSignalOnce) {
  auto app = start();
  const Instant now = std::chrono::steady_clock::now();
  // With no transfer there is no sender, and `stopping` must stay false, as no end would follow to
  // clear it.
  app->on_action(tray_action::Stop{}, now);
  EXPECT_FALSE(app->stopping);
  auto [tx, rx] = oneshot::channel<std::monostate>();
  app->stop.emplace(std::move(tx));
  app->on_action(tray_action::Stop{}, now);
  EXPECT_TRUE(app->stopping);
  // The sender is used up by the first Stop, so a later one finds `stop` empty, just like the idle
  // case above.
  EXPECT_FALSE(app->stop);
  EXPECT_TRUE(rx.try_recv().has_value());
}

// The window comes to the front and the Receive tab opens in every case, so that the user sees
// either the transfer or the notice. Blanks around the ticket are dropped before it is stored in
// `ticket_text`.
TEST_F(Logic, ReceiveFromTheClipboardNeedsAWholeTicket) {
  const std::string ticket = a_ticket().to_string();
  struct Case {
    const char* name;
    std::optional<std::string> clipboard;
    bool starts;
  };
  const Case cases[] = {
      {"a ticket among blanks and new lines", " \n" + ticket + "\n\t ", true},
      {"a ticket cut short", ticket.substr(0, ticket.size() - 3), false},
      {"other text", "hello", false},
      {"an empty clipboard", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Each case gets a new application, but the shell is shared, so the commands of the case
    // before are cleared.
    auto app = start();
    shell_.commands.clear();
    shell_.clipboard = c.clipboard;
    // Starting on the Send tab makes the final check on `RECEIVE` meaningful.
    app->tab = SEND;
    app->on_action(tray_action::ReceiveClipboard{}, std::chrono::steady_clock::now());
    EXPECT_EQ(shell_.commands, (std::vector<std::string>{"show", "restore", "focus"})) << c.name;
    if (c.starts) {
      EXPECT_TRUE(app->busy) << c.name;
      EXPECT_EQ(app->ticket_text, ticket) << c.name;
      EXPECT_TRUE(std::holds_alternative<phase::Connecting>(app->phase)) << c.name;
      EXPECT_FALSE(app->notice) << c.name;
      // The transfer runs on this application's runtime, so it is brought to its end before `app`
      // is destroyed at the end of the pass. How it ends is not checked.
      run_until_finished(*app);
    } else {
      EXPECT_FALSE(app->busy) << c.name;
      EXPECT_EQ(app->notice, "There's no ticket on the clipboard. Copy the whole ticket and try again.") << c.name;
    }
    EXPECT_EQ(app->tab, RECEIVE) << c.name;
  }
}

TEST_F(Logic, SendActionsShowTheWindowAndOpenThePicker) {
  auto app = start();
  const Instant now = std::chrono::steady_clock::now();
  app->on_action(tray_action::SendFiles{}, now);
  app->on_action(tray_action::SendFolder{}, now);
  // The recorder notes false for files and true for a folder. It returns `picked`, which is unset
  // here, so neither action gets a path to send.
  EXPECT_EQ(picks, (std::vector<bool>{false, true}));
  // Each of the two actions shows, restores and focuses the window: 2 × 3 = 6 commands.
  EXPECT_EQ(shell_.commands.size(), 6u);
  // With an allow-list chosen but empty no picker opens.
  app->only_listed = true;
  app->on_action(tray_action::SendFiles{}, now);
  EXPECT_EQ(picks.size(), 2u);
  EXPECT_EQ(app->notice, "Add at least one email, or choose Anyone with the ticket.");
}

// `quitting` has to be set along with the close, because the close guard in `App::ui` cancels a
// close during a transfer unless it is set.
TEST_F(Logic, QuitClosesTheWindowForGood) {
  auto app = start();
  app->on_action(tray_action::Quit{}, std::chrono::steady_clock::now());
  EXPECT_TRUE(app->quitting);
  EXPECT_EQ(shell_.commands, (std::vector<std::string>{"close"}));
}

// One application goes through all the results in turn, so each block starts from the state the
// one before left. It starts signed out, so no account read is waiting on the channel.
TEST_F(Logic, AccountResults) {
  auto app = start(false);
  const Instant now = std::chrono::steady_clock::now();

  // A code for a sign-in that is gone opens the page and is dropped.
  app->handle(update::SignInCode{"ABCD", "https://kivo.example/device"}, now);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://kivo.example/device"}));
  EXPECT_FALSE(app->signing_in);
  // With a sign-in under way, the same message is kept, so the code and its page can be shown.
  app->signing_in.emplace();
  app->handle(update::SignInCode{"ABCD", "https://kivo.example/device"}, now);
  ASSERT_TRUE(app->signing_in->code_and_page);
  EXPECT_EQ(app->signing_in->code_and_page->first, "ABCD");

  // Only web pages are opened: the address comes from the network.
  opened.clear();
  for (const char* page : {"file:///etc/passwd", "--help", "javascript:alert(1)", "https://", "HTTPS://kivo.example/d",
                           "http://localhost:8080/device"})
    app->handle(update::SignInCode{"ABCD", page}, now);
  EXPECT_EQ(opened, (std::vector<std::string>{"HTTPS://kivo.example/d", "http://localhost:8080/device"}));
  EXPECT_EQ(app->signing_in->code_and_page->second, "http://localhost:8080/device");

  // A failed sign-in also clears the waiting state, so that another try is possible, and puts the
  // reason after the fixed text in the notice.
  app->request_pending = true;
  app->handle(update::SignedIn{std::unexpected(std::string("the code has expired"))}, now);
  EXPECT_FALSE(app->signing_in);
  EXPECT_FALSE(app->request_pending);
  EXPECT_FALSE(app->signed_in);
  EXPECT_EQ(app->notice, "Couldn't sign in: the code has expired");

  // Success clears what was left of the email code, both the flag and the typed digits.
  app->code_sent = true;
  app->sign_in_code = "123456";
  app->handle(update::SignedIn{std::string("ann@example.com")}, now);
  EXPECT_TRUE(app->signed_in);
  EXPECT_FALSE(app->code_sent);
  EXPECT_EQ(app->sign_in_code, "");

  app->request_pending = true;
  app->sign_in_code = "12";
  // The empty braces stand for success. Digits typed for an earlier code are cleared, since they
  // don't belong to the new one.
  app->handle(update::CodeSent{{}}, now);
  EXPECT_FALSE(app->request_pending);
  EXPECT_TRUE(app->code_sent);
  EXPECT_EQ(app->sign_in_code, "");

  // The read has three outcomes. An account is stored; an error, such as being offline, changes
  // neither the account nor the sign-in; a successful read without an account signs the user out.
  transfer::account::Account account{};
  app->handle(update::AccountLoaded{std::optional<transfer::account::Account>(account)}, now);
  EXPECT_TRUE(app->account);
  app->handle(update::AccountLoaded{std::unexpected(std::string("offline"))}, now);
  EXPECT_TRUE(app->signed_in);
  EXPECT_TRUE(app->account);
  app->handle(update::AccountLoaded{std::optional<transfer::account::Account>()}, now);
  EXPECT_FALSE(app->signed_in);
  EXPECT_FALSE(app->account);

  // The step before signed the user out, so the state is set up again. A failed deletion must
  // leave the account and the sign-in as they were, and only end `deleting`.
  app->signed_in = true;
  app->account = account;
  app->deleting = true;
  app->handle(update::Deleted{std::unexpected(std::string("no network"))}, now);
  EXPECT_FALSE(app->deleting);
  EXPECT_TRUE(app->signed_in);
  EXPECT_EQ(app->notice, "Couldn't delete your account: no network");
  // Only a confirmed deletion drops the account and the sign-in.
  app->handle(update::Deleted{{}}, now);
  EXPECT_FALSE(app->signed_in);
  EXPECT_FALSE(app->account);
  EXPECT_EQ(app->notice, "Your account is deleted.");
}

}  // namespace
}  // namespace kivo::gui
