// What a transfer's events and its end do to the application, fed in as messages: phases,
// receiver counts, progress samples, notices and notifications.
#include "base/error_chain.hpp"
#include "desktop/src/gui/rate.hpp"
#include "tests/desktop/app_fixture.hpp"
#include "transfer/src/lib/explain.hpp"

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;
using test::a_ticket;
namespace ev = transfer::event;
namespace fs = std::filesystem;

// Feeds messages to `App::handle` by hand and checks the application's state and the recorded
// notifications after them. `running` puts the application where a started transfer would have it,
// `event` moves it on and `finished` ends it. Where timing matters, the instants are computed from
// one `t0`, so retries, rates and sample ages need no waiting. Notifications pile up in `notes`
// for the length of a test, so their count covers earlier transfers unless the test clears them.
class TransferEvents : public test::AppFixture {
protected:
  void event(gui::App& app, transfer::Event e, Instant now = std::chrono::steady_clock::now()) {
    app.handle(update::Event{std::move(e)}, now);
  }
  // The outcome has three shapes: a path for a finished receive, an empty optional for a share
  // that ended, and a text for a failure.
  void finished(gui::App& app, std::expected<std::optional<fs::path>, std::string> outcome,
                Instant now = std::chrono::steady_clock::now()) {
    app.handle(update::Finished{std::move(outcome)}, now);
  }
  // A running transfer as the task starts it, without a task behind it.
  void running(gui::App& app, Phase phase) {
    app.busy = true;
    app.phase = std::move(phase);
    auto [tx, rx] = oneshot::channel<std::monostate>();
    // The application needs a stop sender here, otherwise the later checks that `finished` clears
    // `stop` would pass without proving anything.
    app.stop.emplace(std::move(tx));
    // Kept in the fixture because a local receiver would be destroyed on return, leaving the
    // application with a sender whose other end is gone.
    stop_rx_ = std::move(rx);
  }
  oneshot::Receiver<std::monostate> stop_rx_;
};

TEST_F(TransferEvents, AShareFromHashingToStopped) {
  auto app = start();
  running(*app, phase::Hashing{});
  event(*app, ev::Hashing{10, 100});
  EXPECT_EQ(std::get<phase::Hashing>(app->phase).done, 10u);
  event(*app, ev::Ready{.files = 2, .bytes = 100, .ticket = a_ticket()});
  // This reference points into the phase variant, so it is valid only while the phase stays
  // `Sharing`. The checks after later events fetch it again.
  const auto& sharing = std::get<phase::Sharing>(app->phase);
  EXPECT_EQ(sharing.ticket, a_ticket().to_string());
  EXPECT_EQ(sharing.files, 2u);
  EXPECT_EQ(sharing.receivers, 0u);
  EXPECT_FALSE(sharing.everything);

  // Receivers come and go; the count never goes below 0.
  event(*app, ev::Connected{});
  event(*app, ev::Connected{});
  EXPECT_EQ(std::get<phase::Sharing>(app->phase).receivers, 2u);
  // Three disconnects against two receivers: the count goes 2, 1, 0 and then has to stay at 0.
  for (int i = 0; i < 3; ++i) event(*app, ev::Disconnected{});
  EXPECT_EQ(std::get<phase::Sharing>(app->phase).receivers, 0u);
  event(*app, ev::Connected{});
  event(*app, ev::Path{.direct = false});
  EXPECT_EQ(app->route, Route::relayed);

  // Every report that the receiver has it all after the first one stays silent.
  event(*app, ev::Progress{50, 100, 2});
  EXPECT_TRUE(notes.empty());
  // Three reports at or above the total, the last one with 120 of 100, may produce one
  // notification between them.
  event(*app, ev::Progress{100, 100, 2});
  event(*app, ev::Progress{100, 100, 2});
  event(*app, ev::Progress{120, 100, 2});
  EXPECT_TRUE(std::get<phase::Sharing>(app->phase).everything);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "Transfer complete");
  EXPECT_EQ(notes[0].second, "The receiver has all 2 files. You can stop sharing.");

  // Set by hand because no tray action runs in this test. Together with an empty outcome it leads
  // to the notice about a stopped share.
  app->stopping = true;
  finished(*app, std::optional<fs::path>());
  EXPECT_FALSE(app->busy);
  EXPECT_FALSE(app->stop);
  EXPECT_TRUE(std::holds_alternative<phase::Idle>(app->phase));
  EXPECT_EQ(app->notice, "Stopped sharing. That ticket no longer works.");
  EXPECT_TRUE(app->stopping);  // cleared only by the next start

  // The next share starts over.
  running(*app, phase::Hashing{});
  event(*app, ev::Ready{.files = 1, .bytes = 5, .ticket = a_ticket()});
  event(*app, ev::Connected{});
  event(*app, ev::Progress{5, 5, 1});
  // One notification from the first share and one from this one. The second shows that completion
  // is announced again after a restart, with "file" in the singular.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1].second, "The receiver has all 1 file. You can stop sharing.");
}

TEST_F(TransferEvents, EventsOutsideTheirPhaseChangeOnlyTheirOwnFields) {
  auto app = start();
  running(*app, phase::Connecting{});
  event(*app, ev::Connected{});
  event(*app, ev::Disconnected{});
  EXPECT_TRUE(std::holds_alternative<phase::Connecting>(app->phase));
  event(*app, ev::Path{.direct = true});
  EXPECT_EQ(app->route, Route::direct);
  EXPECT_TRUE(std::holds_alternative<phase::Connecting>(app->phase));
  // A report of everything during a receive is no share's completion.
  event(*app, ev::Progress{10, 10, 1});
  // The first report arrives while connecting and moves the phase to `Receiving`; the second
  // arrives in that phase. Neither may count as a completed share, though both say 10 of 10.
  event(*app, ev::Progress{10, 10, 1});
  EXPECT_TRUE(std::holds_alternative<phase::Receiving>(app->phase));
  EXPECT_TRUE(notes.empty());
}

TEST_F(TransferEvents, AReceiveThroughRetriesToDone) {
  auto app = start();
  const Instant t0 = std::chrono::steady_clock::now();
  // `running` does not set the start time, and the `took` value checked at the end is measured
  // from it.
  app->started = t0;
  running(*app, phase::Connecting{});
  event(*app, ev::Progress{100, 1000, 3}, t0 + 1s);
  EXPECT_TRUE(std::holds_alternative<phase::Receiving>(app->phase));
  // The base is the amount in the first report, 100 here. It stays there through later reports and
  // through the retry.
  EXPECT_EQ(app->progress_base, 100u);
  event(*app, ev::Progress{300, 1000, 3}, t0 + 3s);
  EXPECT_EQ(app->progress_base, 100u);
  EXPECT_EQ(app->progress, (std::array<uint64_t, 3>{300, 1000, 3}));
  EXPECT_TRUE(rate(app->samples, t0 + 3s));

  event(*app, ev::Retry{.error = "connection lost", .delay = 4s, .attempt = 2, .no_direct = true}, t0 + 4s);
  const auto& retrying = std::get<phase::Retrying>(app->phase);
  // The retry was reported at 4 s with a delay of 4 s, so it is due at 8 s. The phase holds this
  // instant rather than the delay.
  EXPECT_EQ(retrying.retry_at, t0 + 8s);
  EXPECT_EQ(retrying.attempt, 2u);
  EXPECT_TRUE(retrying.no_direct);
  // No rate until new samples span a second again.
  EXPECT_TRUE(app->samples.empty());
  event(*app, ev::Progress{400, 1000, 3}, t0 + 9s);
  EXPECT_TRUE(std::holds_alternative<phase::Receiving>(app->phase));
  // The retry emptied the samples, so at 9.5 s there is only the one from 9 s. With the next one
  // at 10 s they span a full second and a rate exists again.
  EXPECT_FALSE(rate(app->samples, t0 + 9500ms));
  event(*app, ev::Progress{600, 1000, 3}, t0 + 10s);
  EXPECT_TRUE(rate(app->samples, t0 + 10s));
  EXPECT_EQ(app->progress_base, 100u);

  finished(*app, std::optional<fs::path>(home() / "Downloads" / "photos"), t0 + 12s);
  EXPECT_FALSE(app->busy);
  const auto& done = std::get<phase::Done>(app->phase);
  EXPECT_EQ(done.folder, home() / "Downloads" / "photos");
  // Runs from `started` to the instant of the `Finished` message, so the time spent waiting for
  // the retry is included.
  EXPECT_EQ(done.took, 12s);
  ASSERT_EQ(notes.size(), 1u);
  // The count is the third number of the last progress report, and the path is cut to its last two
  // parts.
  EXPECT_EQ(notes[0], std::make_pair(std::string("Download complete"), std::string("3 files saved to Downloads/photos")));
}

TEST_F(TransferEvents, SamplesKeepTheLast61Seconds) {
  auto app = start();
  const Instant t0 = std::chrono::steady_clock::now();
  running(*app, phase::Receiving{});
  event(*app, ev::Progress{1, 100, 1}, t0);
  event(*app, ev::Progress{2, 100, 1}, t0 + 500ms);
  event(*app, ev::Progress{3, 100, 1}, t0 + 61s);
  ASSERT_EQ(app->samples.size(), 3u);  // 61 seconds old stays
  event(*app, ev::Progress{4, 100, 1}, t0 + 61500ms);
  ASSERT_EQ(app->samples.size(), 3u);  // 61.5 seconds old goes
  // At 61.5 s the sample from `t0` is too old, while the one from 0.5 s is exactly 61 s old and
  // stays. One goes and one comes, which is why the size alone would not show the change.
  EXPECT_EQ(app->samples.front(), Sample(t0 + 500ms, 2));
}

TEST_F(TransferEvents, AReceiveWithoutProgressCountsNoFiles) {
  auto app = start();
  running(*app, phase::Connecting{});
  finished(*app, std::optional<fs::path>(home() / "Downloads" / "report.pdf"));
  ASSERT_EQ(notes.size(), 1u);
  // The file count comes from progress reports only, so a receive that ends without one says 0
  // even though a path was saved.
  EXPECT_EQ(notes[0].second, "0 files saved to Downloads/report.pdf");
  EXPECT_TRUE(std::holds_alternative<phase::Done>(app->phase));
}

TEST_F(TransferEvents, FailuresAreExplainedUnlessStoppedAndASignOutEndsIdle) {
  // The signed-out cases carry the lower-case words "sign in to send" behind a prefix. The last
  // case has a capital S and must be treated as an ordinary failure.
  const std::string signed_out = "could not register the share: sign in to send files";
  const std::string lost = "data so far is kept in /x/.kivo-1; receive the same ticket there to resume: no new data for "
                           "10 minutes, giving up: connection lost";
  struct Case {
    const char* name;
    bool receiving;
    bool stopping;
    std::string error;
    // `failed` means the phase ends as `Failed`; otherwise the user is signed out and the phase
    // returns to `Idle`. `notified` is separate because a receive stopped by the user fails
    // without a notification.
    bool failed;
    bool notified;
  };
  const Case cases[] = {
      {"a receive that gave up", true, false, lost, true, true},
      {"a receive stopped by the user", true, true, "stopped by user", true, false},
      {"a share that failed", false, false, "could not read /x/a: permission denied", true, true},
      {"a share that found the user signed out", false, false, signed_out, false, false},
      {"a receive that found the user signed out", true, false, "receiver: sign in to send or receive", false, false},
      {"another case of the words", true, false, "Sign in to send", true, true},
  };
  for (const Case& c : cases) {
    // The fixture's list outlives each application made in this loop, so the counts below need it
    // emptied for every case.
    notes.clear();
    auto app = start();
    // Gives the application an account to lose, so that its absence after a sign-out error means
    // something.
    app->account = transfer::account::Account{};
    // Both branches are wrapped in `Phase` because the conditional operator needs a common type,
    // and the two phases are unrelated structs.
    running(*app, c.receiving ? Phase(phase::Receiving{}) : Phase(phase::Sharing{}));
    app->stopping = c.stopping;
    finished(*app, std::unexpected(c.error));
    EXPECT_FALSE(app->busy) << c.name;
    EXPECT_FALSE(app->stop) << c.name;
    if (c.failed) {
      ASSERT_TRUE(std::holds_alternative<phase::Failed>(app->phase)) << c.name;
      EXPECT_EQ(std::get<phase::Failed>(app->phase).error, c.error) << c.name;
      EXPECT_TRUE(app->signed_in) << c.name;
    } else {
      EXPECT_TRUE(std::holds_alternative<phase::Idle>(app->phase)) << c.name;
      EXPECT_FALSE(app->signed_in) << c.name;
      EXPECT_FALSE(app->account) << c.name;
      EXPECT_EQ(app->notice, "You were signed out. Sign in again to keep using Kivo Transfer.") << c.name;
    }
    if (c.notified) {
      // The expected texts are taken from `explain` itself, so this test checks that they are
      // passed on and does not fix their wording.
      const transfer::Explanation explanation = transfer::explain(c.error);
      ASSERT_EQ(notes.size(), 1u) << c.name;
      EXPECT_EQ(notes[0].first, explanation.title) << c.name;
      EXPECT_EQ(notes[0].second, explanation.hint) << c.name;
    } else {
      EXPECT_TRUE(notes.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kivo::gui
