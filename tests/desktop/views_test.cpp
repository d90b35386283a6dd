// The views driven without a window: the figures of the transfer views fed through the
// application's messages, the allow-list operations behind the send form, and every view drawn
// in a real toolkit frame.
#include "desktop/src/gui/clock.hpp"
#include "desktop/src/gui/look/palette.hpp"
#include "desktop/src/gui/view_texts.hpp"
#include "tests/desktop/app_fixture.hpp"
#include "transfer/src/lib/explain.hpp"

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;
namespace ev = transfer::event;
namespace fs = std::filesystem;

constexpr uint64_t MiB = 1024 * 1024;

class Views : public test::AppFixture {
protected:
  void event(App& app, transfer::Event e, Instant now) { app.handle(update::Event{std::move(e)}, now); }

  // A receive running as its task starts it, without a task behind it.
  void receiving(App& app, Instant started) {
    app.busy = true;
    app.receiving = true;
    app.tab = RECEIVE;
    app.phase = phase::Connecting{};
    app.started = started;
  }

  // Draws `frames` whole frames of the main window.
  void draw(App& app, int frames = 2) {
    for (int i = 0; i < frames; ++i) {
      app.logic(shell_);
      imgui_.frame([&] { app.ui(shell_); });
    }
  }
};

TEST(ViewTexts, PercentIsRoundedDownAndReaches100OnlyAtTheEnd) {
  struct Case {
    uint64_t done, total;
    const char* text;
  };
  const Case cases[] = {
      {0, 1000, "0.0"},
      {427, 1000, "42.7"},
      {999'999, 1'000'000, "99.9"},
      {1'000'000, 1'000'000, "100"},
      {5, 0, "100"},
      {0, 0, "100"},
      {UINT64_MAX - 1, UINT64_MAX, "99.9"},  // the product needs more than 64 bits
      {UINT64_MAX / 2, UINT64_MAX, "49.9"},
  };
  for (const Case& c : cases) EXPECT_EQ(percent_text(c.done, c.total), c.text) << c.done << " of " << c.total;
}

TEST(ViewTexts, StatsArePausedEstimatingOrTimed) {
  const auto wall = std::chrono::system_clock::now();
  const std::array<uint64_t, 3> half{50 * MiB, 100 * MiB, 2};
  EXPECT_EQ(stats_texts(half, 10.0 * MiB, true, wall), (std::array<std::string, 3>{"\u2013", "paused", "\u2013"}));
  const std::array<std::string, 3> estimating{"\u2013", "estimating\u2026", "\u2013"};
  EXPECT_EQ(stats_texts(std::nullopt, 10.0 * MiB, false, wall), estimating);
  EXPECT_EQ(stats_texts(half, std::nullopt, false, wall), estimating);
  EXPECT_EQ(stats_texts(half, 0.0, false, wall), estimating);

  // 50 MiB left at 1 MiB/s: 50 seconds, finished on the clock 50 seconds from now.
  const auto timed = stats_texts(half, 1.0 * MiB + 0.7, false, wall);
  EXPECT_EQ(timed[0], "1.00 MiB/s");
  EXPECT_EQ(timed[1], "about 50 seconds");
  EXPECT_EQ(timed[2], clock::time(wall + 50s));

  // A day or more to go has no finish time; just under a day still has one.
  const std::array<uint64_t, 3> far{0, 86'400, 1};
  EXPECT_EQ(stats_texts(far, 1.0, false, wall)[2], "\u2013");
  EXPECT_EQ(stats_texts(std::array<uint64_t, 3>{0, 86'399, 1}, 1.0, false, wall)[2], clock::time(wall + 86'399s));
}

TEST(ViewTexts, TheSharingLineEndsWithTheFinishOnlyWithinADay) {
  const auto wall = std::chrono::system_clock::now();
  EXPECT_EQ(sharing_progress_text(MiB, 2 * MiB, std::nullopt, wall), "50.0% \u00b7 1.00 MiB / 2.00 MiB");
  EXPECT_EQ(sharing_progress_text(MiB, 2 * MiB, 1.0 * MiB, wall),
            "50.0% \u00b7 1.00 MiB / 2.00 MiB \u00b7 DONE " + clock::time(wall + 1s));
  EXPECT_EQ(sharing_progress_text(0, 2 * MiB, 1.0, wall), "0.0% \u00b7 0 B / 2.00 MiB");
}

TEST(ViewTexts, AFailedReceiveTellsWhatItKeptOnlyWhenItGotSomething) {
  const std::array<uint64_t, 3> some{4 * MiB, 10 * MiB, 3};
  EXPECT_EQ(kept_text(true, some, "/home/ann/Downloads"),
            "4.00 MiB of 10.00 MiB is kept in Downloads. Try again anytime with the same ticket.");
  EXPECT_EQ(kept_text(true, std::array<uint64_t, 3>{0, 10 * MiB, 3}, "/home/ann/Downloads"), std::nullopt);
  EXPECT_EQ(kept_text(true, std::nullopt, "/home/ann/Downloads"), std::nullopt);
  EXPECT_EQ(kept_text(false, some, "/home/ann/Downloads"), std::nullopt);  // a share keeps nothing
}

// 3 files, 10 MiB of which 4 MiB were on disk already: the average counts only the 6 MiB that
// came, over the whole seconds taken.
TEST_F(Views, TheDoneViewAveragesOnlyTheNewBytesOverWholeSeconds) {
  struct Case {
    std::chrono::milliseconds took;
    const char* time;
  };
  for (const Case& c : {Case{3200ms, "3 seconds"}, Case{3600ms, "4 seconds"}}) {
    auto app = start();
    const Instant t0 = std::chrono::steady_clock::now();
    receiving(*app, t0);
    event(*app, ev::Path{.direct = true}, t0 + 100ms);
    event(*app, ev::Progress{4 * MiB, 10 * MiB, 3}, t0 + 200ms);
    event(*app, ev::Progress{10 * MiB, 10 * MiB, 3}, t0 + c.took - 100ms);
    app->handle(update::Finished{std::optional<fs::path>(home() / "Downloads" / "photos")}, t0 + c.took);
    const auto* done = std::get_if<phase::Done>(&app->phase);
    ASSERT_NE(done, nullptr);

    const DoneTexts texts = done_texts(app->progress, app->progress_base, done->took);
    EXPECT_EQ(texts.title, "Received 3 files");
    ASSERT_TRUE(texts.size_time_average);
    EXPECT_EQ(*texts.size_time_average, (std::array<std::string, 3>{"10.00 MiB", c.time, "2.00 MiB/s"})) << c.time;
    EXPECT_EQ(app->route_cell().value, "DIRECT");
    draw(*app);
  }
}

TEST_F(Views, AReceiveWithoutProgressIsJustReceived) {
  auto app = start();
  const Instant t0 = std::chrono::steady_clock::now();
  receiving(*app, t0);
  app->handle(update::Finished{std::optional<fs::path>(home() / "x")}, t0 + 0ms);
  const DoneTexts texts = done_texts(app->progress, app->progress_base, std::get<phase::Done>(app->phase).took);
  EXPECT_EQ(texts.title, "Received");
  EXPECT_FALSE(texts.size_time_average);
  draw(*app);
}

TEST_F(Views, TheFailedViewExplainsTheErrorAndOffersWhatFits) {
  auto app = start();
  const Instant t0 = std::chrono::steady_clock::now();
  receiving(*app, t0);
  event(*app, ev::Progress{4 * MiB, 10 * MiB, 3}, t0 + 1s);
  const std::string error = "couldn't download: no direct connection: the networks block it";
  app->handle(update::Finished{std::unexpected(error)}, t0 + 2s);
  ASSERT_TRUE(std::holds_alternative<phase::Failed>(app->phase));
  EXPECT_EQ(std::get<phase::Failed>(app->phase).error, error);
  const transfer::Explanation explained = transfer::explain(error);
  EXPECT_NE(explained.title, "Something went wrong") << "the error should be one that is explained";
  EXPECT_TRUE(kept_text(app->receiving, app->progress, app->save_dir));
  draw(*app);

  // "Try again" on a receive starts a new one from the ticket box; "Back" goes idle.
  app->phase = phase::Failed{"monthly limit reached"};
  draw(*app);
  app->phase = phase::Failed{error};
  app->receiving = false;
  app->sharing.reset();
  draw(*app);
}

TEST_F(Views, TheRetryingStatsArePausedAndTheRouteCellFollowsThePath) {
  auto app = start();
  const Instant t0 = std::chrono::steady_clock::now();
  receiving(*app, t0);
  event(*app, ev::Progress{MiB, 10 * MiB, 1}, t0);
  event(*app, ev::Path{.direct = false}, t0);
  event(*app, ev::Retry{.error = "lost", .delay = 7s, .attempt = 2}, t0);
  EXPECT_EQ(app->stats(true), (std::array<std::string, 3>{"\u2013", "paused", "\u2013"}));
  const look::StatCell relayed = app->route_cell();
  EXPECT_EQ(relayed.value, "RELAY");
  EXPECT_EQ(relayed.colour, look::ACCENT);
  draw(*app);
  app->route = Route::none_yet;
  EXPECT_EQ(app->route_cell().value, "\u2013");
  EXPECT_EQ(app->route_cell().colour, look::MUTED);
}

TEST_F(Views, AddingEmailsKeepsOneOfEachAndLeavesWhatIsStillTyped) {
  struct Case {
    const char* typed;
    bool final;
    std::vector<std::string> list;
    const char* left;
  };
  const Case cases[] = {
      {"ann@example.com bo", false, {"ann@example.com"}, "bo"},
      {"ann@example.com, cat@example.com", true, {"ann@example.com", "cat@example.com"}, ""},
      {"ann@example.com ann@example.com", true, {"ann@example.com"}, ""},
      {"ann@exam", false, {}, "ann@exam"},
  };
  for (const Case& c : cases) {
    auto app = start();
    app->email_text = c.typed;
    app->add_emails(c.final);
    EXPECT_EQ(app->allow_list, c.list) << c.typed;
    EXPECT_EQ(app->email_text, c.left) << c.typed;
  }
  // The same list pasted twice adds nothing the second time.
  auto app = start();
  for (int i = 0; i < 2; ++i) {
    app->email_text = "ann@example.com, cat@example.com";
    app->add_emails(true);
  }
  EXPECT_EQ(app->allow_list, (std::vector<std::string>{"ann@example.com", "cat@example.com"}));
}

TEST_F(Views, WhoIsReadyRefusesAnEmptyListOrABadPieceAndIgnoresTypingForAnyone) {
  auto app = start();
  app->only_listed = false;
  app->email_text = "half@";
  EXPECT_TRUE(app->who_is_ready());
  EXPECT_EQ(app->email_text, "half@");  // unused while anyone may download

  app->only_listed = true;
  app->email_text.clear();
  EXPECT_FALSE(app->who_is_ready());
  EXPECT_EQ(app->notice, "Add at least one email, or choose Anyone with the ticket.");

  app->email_text = "ann@example.com bo";
  EXPECT_FALSE(app->who_is_ready());
  EXPECT_EQ(app->notice, "\u201cbo\u201d isn't an email address.");
  EXPECT_EQ(app->allow_list, (std::vector<std::string>{"ann@example.com"}));

  // A refused list starts no share.
  picked = std::vector<fs::path>{home()};
  app->pick_and_send(false);
  EXPECT_TRUE(picks.empty());
  EXPECT_FALSE(app->busy);

  app->email_text.clear();
  EXPECT_TRUE(app->who_is_ready());
  EXPECT_FALSE(app->notice);
}

// Every view in a real frame, under the sanitizers: each phase on its tab, signed in and out.
TEST_F(Views, EveryViewDraws) {
  auto app = start();
  app->sharing.emplace(std::vector<fs::path>{home()}, "home");
  app->progress = std::array<uint64_t, 3>{MiB, 2 * MiB, 2};
  const Instant now = std::chrono::steady_clock::now();
  app->samples = {{now - 5s, 0}, {now, MiB}};
  const std::string ticket = test::a_ticket().to_string();
  const std::vector<std::pair<int, Phase>> shown = {
      {SEND, phase::Idle{}},
      {RECEIVE, phase::Idle{}},
      {ACCOUNT, phase::Idle{}},
      {SEND, phase::Hashing{10, 100}},
      {SEND, phase::Sharing{.ticket = ticket, .files = 2, .bytes = 2 * MiB}},
      {SEND, phase::Sharing{.ticket = ticket, .files = 2, .bytes = 2 * MiB, .receivers = 1}},
      {SEND, phase::Sharing{.ticket = ticket, .files = 2, .bytes = 2 * MiB, .receivers = 1, .everything = true}},
      {RECEIVE, phase::Connecting{}},
      {RECEIVE, phase::Receiving{}},
      {RECEIVE, phase::Retrying{.retry_at = now + 7s, .attempt = 2, .no_direct = true}},
      {RECEIVE, phase::Retrying{.retry_at = now - 1s, .attempt = 3}},
      {RECEIVE, phase::Done{.folder = home(), .took = 3s}},
      {RECEIVE, phase::Failed{"no direct connection"}},
  };
  for (const auto& [tab, phase] : shown) {
    app->tab = tab;
    app->receiving = tab == RECEIVE;
    app->phase = phase;
    draw(*app);
  }
  app->only_listed = true;
  app->allow_list = {"ann@example.com", "bo@example.com"};
  app->tab = SEND;
  app->phase = phase::Idle{};
  draw(*app);
  app->account = transfer::account::Account{.email = "ann@example.com", .used = 5, .limit = 0};
  app->tab = ACCOUNT;
  for (Confirm confirm : {Confirm::unset, Confirm::sign_out, Confirm::delete_account}) {
    app->delete_confirm = confirm;
    draw(*app);
  }

  app->signed_in = false;
  app->code_sent = false;
  draw(*app);
  app->code_sent = true;
  draw(*app);
  app->signing_in.emplace();
  draw(*app);
  app->signing_in->code_and_page.emplace("ABCD-EFGH", "https://example.com/device");
  draw(*app);
}

}  // namespace
}  // namespace kivo::gui

namespace kivo::gui {
namespace {

// The entry of each sign-in step takes the keyboard as the step shows, so typing goes into it.
TEST_F(Views, EachSignInStepsEntryTakesTheTyping) {
  auto app = start(false);
  auto type = [&](const char* text) {
    for (const char* c = text; *c; ++c) {
      ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(*c));
      draw(*app, 1);
    }
  };
  draw(*app);
  type("ann@example.com");
  EXPECT_EQ(app->sign_in_email, "ann@example.com");
  app->code_sent = true;
  draw(*app, 1);
  draw(*app, 1);
  type("1234567");
  EXPECT_EQ(app->sign_in_code, "123456") << "at most six characters";
}

}  // namespace
}  // namespace kivo::gui

namespace kivo::gui {
namespace {

// Paste replaces the ticket box with the clipboard's trimmed text; without text nothing changes.
// The window here is the real one's size with the same fonts, so "Paste" sits where it does on
// screen: at the right end of the "Ticket" row.
TEST_F(Views, PasteReplacesTheTicketWithTheClipboardText) {
  auto app = start();
  app->tab = RECEIVE;
  auto click_paste = [&] {
    const ImVec2 paste{425, 66};
    app->logic(shell_);
    imgui_.frame([&] { app->ui(shell_); }, paste, false);
    imgui_.frame([&] { app->ui(shell_); }, paste, true);
    imgui_.frame([&] { app->ui(shell_); }, paste, false);
  };
  draw(*app);
  app->ticket_text = "old text";
  shell_.clipboard.reset();
  click_paste();
  EXPECT_EQ(app->ticket_text, "old text");
  shell_.clipboard = "  blobabc123\n";
  click_paste();
  EXPECT_EQ(app->ticket_text, "blobabc123");
}

}  // namespace
}  // namespace kivo::gui

namespace kivo::gui {
namespace {

// "Change…" opens the folder chooser in the save folder and takes what is picked; a cancel
// keeps the folder. The button sits at the right end of the "Save to" row, as on screen.
TEST_F(Views, ChangeOpensTheChooserInTheSaveFolderAndTakesThePick) {
  auto app = start();
  app->tab = RECEIVE;
  const fs::path first = home() / "first";
  app->save_dir = first;
  std::vector<fs::path> starts;
  std::optional<fs::path> answer;
  app->pick_save_dir = [&](const fs::path& start_in) {
    starts.push_back(start_in);
    return answer;
  };
  auto click_change = [&] {
    const ImVec2 change{411, 210};
    app->logic(shell_);
    imgui_.frame([&] { app->ui(shell_); }, change, false);
    imgui_.frame([&] { app->ui(shell_); }, change, true);
    imgui_.frame([&] { app->ui(shell_); }, change, false);
  };
  draw(*app);
  click_change();  // cancelled
  EXPECT_EQ(app->save_dir, first);
  answer = home() / "second";
  click_change();
  EXPECT_EQ(app->save_dir, home() / "second");
  EXPECT_EQ(starts, (std::vector<fs::path>{first, first}));
}

}  // namespace
}  // namespace kivo::gui
