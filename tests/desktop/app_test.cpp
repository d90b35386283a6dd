// The application record driven without a window: start-up from stored settings, saving, the
// window helpers, and the frame's close guard, screenshot trigger and tab row.
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/look/fonts.hpp"
#include "desktop/src/gui/look/widgets.hpp"
#include "desktop/src/gui/text.hpp"
#include "tests/desktop/fake_shell.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kivo::gui {
namespace {

namespace fs = std::filesystem;

// A home folder, a data folder and a configuration folder without a token, for one test.
class AppTest : public ::testing::Test {
protected:
  // The variables have to be set before `App::create` runs in `start`, so the application under
  // test finds these folders and not the real user's. Only the home folder is created here. It
  // gets no Downloads folder, and tests that want one add it.
  AppTest() {
    fs::create_directories(home());
    env_.set("HOME", home().string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    // The account read of a signed-in start goes to a closed local port.
    env_.set("KIVO_SERVICE", "http://127.0.0.1:9");
  }

  fs::path home() const { return dir_ / "home"; }

  // `storage` may be null, which means starting without stored settings. The fonts are built after
  // `App::create` because the application's look adds them, and the frames drawn later need the
  // finished atlas. The message of a signed-in start's account read is left on the channel.
  std::unique_ptr<App> start(Storage* storage) {
    auto app = App::create(shell_, storage);
    imgui_.build_fonts();
    return app;
  }

  // Call it before `start`: a token already in the configuration folder is what makes a new `App`
  // signed in.
  void sign_in() {
    fs::create_directories(dir_ / "config" / "KivoTransfer");
    std::ofstream(dir_ / "config" / "KivoTransfer" / "token") << "a-token\n";
  }

  // Members are destroyed in reverse order, after the `App` that a test holds as a local. So the
  // shell and the ImGui context outlive the application, and the folder goes last, after the
  // environment that points into it.
  test::TempDir dir_;
  test::ScopedEnv env_;
  test::ImGuiFixture imgui_;
  test::FakeShell shell_;
};

// The choice falls through four steps: the stored path if it is an existing folder, then Downloads
// in the home folder if there is one, then the home folder itself, then an empty path when no home
// is known.
TEST(AppSettings, SaveFolderChoice) {
  test::TempDir dir;
  const fs::path with_downloads = dir / "ann";
  const fs::path without_downloads = dir / "bob";
  fs::create_directories(with_downloads / "Downloads");
  fs::create_directories(without_downloads);
  fs::create_directories(dir / "elsewhere");
  std::ofstream(dir / "a-file") << "x";
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> home;
    fs::path chosen;
  };
  // `ann` has a Downloads folder and `bob` has none, so the result shows which step was reached. A
  // stored "gone" or "a-file" under `ann` ends at ann/Downloads, while a stored empty text under
  // `bob` ends at bob itself.
  const Case cases[] = {
      {"a stored folder", (dir / "elsewhere").string(), with_downloads.string(), dir / "elsewhere"},
      {"a deleted folder", (dir / "gone").string(), with_downloads.string(), with_downloads / "Downloads"},
      {"a file", (dir / "a-file").string(), with_downloads.string(), with_downloads / "Downloads"},
      {"nothing stored", std::nullopt, with_downloads.string(), with_downloads / "Downloads"},
      {"no Downloads", std::nullopt, without_downloads.string(), without_downloads},
      {"no home", std::nullopt, std::nullopt, fs::path()},
      {"empty text", "", without_downloads.string(), without_downloads},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_save_dir(c.stored, c.home), c.chosen) << c.name;
}

// The comparison is exact: other capitals, a trailing blank, an empty text and a missing value all
// leave the relay off.
TEST(AppSettings, OnlyExactlyTrueSwitchesTheRelayOn) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"true", true}, {"TRUE", false}, {"True", false}, {"yes", false}, {"1", false},
      {"true ", false}, {"", false}, {std::nullopt, false},
  };
  for (const auto& [stored, on] : cases) EXPECT_EQ(stored_relay(stored), on) << stored.value_or("(none)");
}

// The values differ from the defaults, a folder other than home and a relay that is on, so a start
// that skipped the storage would fail here.
TEST_F(AppTest, StartsFromTheStoredSettingsAndSavesThemBack) {
  fs::create_directories(dir_ / "elsewhere");
  Storage storage = Storage::open(dir_ / "data" / "kivotransfer");
  storage.set("save_dir", (dir_ / "elsewhere").string());
  storage.set("relay", "true");
  auto app = start(&storage);
  EXPECT_EQ(app->save_dir, dir_ / "elsewhere");
  EXPECT_TRUE(app->relay->load());
  EXPECT_FALSE(app->signed_in);
  EXPECT_EQ(app->tab, SEND);
  EXPECT_TRUE(std::holds_alternative<phase::Idle>(app->phase));
  // `FakeShell::upload_texture` counts up from 1 and returns the count as a pointer, so an
  // uploaded logo is never null.
  EXPECT_NE(app->logos[0], nullptr);
  EXPECT_NE(app->logos[1], nullptr);

  // The switch is turned against its stored "true" before saving, so reading "false" back proves
  // that `save` writes the running value.
  app->relay->store(false);
  app->save(storage);
  EXPECT_EQ(storage.get("save_dir"), (dir_ / "elsewhere").string());
  EXPECT_EQ(storage.get("relay"), "false");
}

// Neither stored value is usable: the folder doesn't exist and "TRUE" is not "true". Saving then
// replaces both with what the application really uses, so the old texts don't survive.
TEST_F(AppTest, ARelayStoredInCapitalsStartsOffAndIsSavedAsFalse) {
  fs::create_directories(home() / "Downloads");
  Storage storage = Storage::open(dir_ / "data" / "kivotransfer");
  storage.set("save_dir", (dir_ / "deleted").string());
  storage.set("relay", "TRUE");
  auto app = start(&storage);
  EXPECT_FALSE(app->relay->load());
  EXPECT_EQ(app->save_dir, home() / "Downloads");
  app->save(storage);
  EXPECT_EQ(storage.get("relay"), "false");
  EXPECT_EQ(storage.get("save_dir"), (home() / "Downloads").string());
}

TEST_F(AppTest, WithoutStorageTheDefaultsHold) {
  auto app = start(nullptr);
  EXPECT_FALSE(app->relay->load());
  // The home folder has no Downloads in this test, so the choice falls back to home itself.
  EXPECT_EQ(app->save_dir, home());
}

TEST_F(AppTest, ASavedTokenMeansSignedIn) {
  sign_in();
  auto app = start(nullptr);
  EXPECT_TRUE(app->signed_in);
}

// Blank text and no text stay apart: " \n\t " gives an empty string, an empty clipboard gives
// `nullopt`.
TEST_F(AppTest, ClipboardTextIsTrimmedAndMayBeEmpty) {
  auto app = start(nullptr);
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"  blobafk2\n", "blobafk2"},
      {" \n\t ", ""},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [held, read] : cases) {
    shell_.clipboard = held;
    EXPECT_EQ(app->clipboard_text(), read);
  }
  // Without its clipboard the application reads nothing, even though the shell holds text at that
  // moment.
  app->clipboard.reset();
  shell_.clipboard = "blobafk2";
  EXPECT_EQ(app->clipboard_text(), std::nullopt);
}

TEST_F(AppTest, CopyUsesTheClipboardAndRecordsTheMoment) {
  auto app = start(nullptr);
  EXPECT_FALSE(app->copied_at);
  app->copy("blobticket");
  EXPECT_EQ(shell_.clipboard, "blobticket");
  EXPECT_TRUE(app->copied_at);
}

TEST_F(AppTest, ShowBringsTheWindowBack) {
  auto app = start(nullptr);
  app->hidden = true;
  app->show();
  // The commands are compared as a list, so their order counts too. `FakeShell` records
  // `set_visible(true)` as "show".
  EXPECT_EQ(shell_.commands, (std::vector<std::string>{"show", "restore", "focus"}));
  EXPECT_FALSE(app->hidden);
}

TEST_F(AppTest, ACloseDuringATransferMinimisesUnlessQuitting) {
  struct Case {
    const char* name;
    bool close;
    bool busy;
    bool quitting;
    bool panel_open;
    std::vector<std::string> commands;
    bool hidden;
  };
  // The close is held back only when a close request, a running transfer and no Quit come
  // together. Then the request is cancelled, the window minimised and `hidden` set. In the other
  // rows no command is given, so a requested close goes ahead.
  const Case cases[] = {
      {"close while a transfer runs", true, true, false, false, {"cancel_close", "minimise"}, true},
      {"close after Quit", true, true, true, false, {}, false},
      {"close while idle", true, false, false, false, {}, false},
      {"no close while a transfer runs", false, true, false, false, {}, false},
      {"the panel keeps the window hidden", false, true, false, true, {}, true},
  };
  auto app = start(nullptr);
  // One application serves all rows, so each pass clears the recorded commands and sets every
  // input again. Otherwise `hidden` from the first row would leak into the next.
  for (const Case& c : cases) {
    shell_.commands.clear();
    shell_.close_request = c.close;
    app->busy = c.busy;
    app->quitting = c.quitting;
    app->hidden = c.panel_open;  // hidden earlier, when the panel is open
    app->panel_anchor = c.panel_open ? std::optional<Anchor>(Anchor{}) : std::nullopt;
    imgui_.frame([&] { app->ui(shell_); });
    EXPECT_EQ(shell_.commands, c.commands) << c.name;
    EXPECT_EQ(app->hidden, c.hidden) << c.name;
  }
}

TEST_F(AppTest, TheScreenshotIsTakenAtTheTwentiethFrameOnly) {
  auto app = start(nullptr);
  // The count starts at 0, so the request comes when `frame_count` reads 20. It stays at one entry
  // up to frame 39, which shows that the trigger doesn't repeat. The fake shell stores the
  // callback and never calls it.
  for (uint64_t frame = 0; frame < 40; ++frame) {
    shell_.frames = frame;
    imgui_.frame([&] { app->ui(shell_); });
    EXPECT_EQ(shell_.screenshots.size(), frame >= 20 ? 1u : 0u) << frame;
  }
}

// Where the tab row puts the middle of tab `index`: each label is a monospace run at 13 points
// with 0.8 points of letter spacing, 20 points apart, from the panel's 18-point margin.
ImVec2 tab_centre(int index, int selected) {
  float x = 18.0f;
  const char* labels[] = {"Send", "Receive", "Account"};
  // The loop ends only by returning at `index`, so `index` must be 0, 1 or 2. With index 1 and tab
  // 0 selected, x is 18, plus the width of "[ SEND ]", plus 20, plus half the width of "RECEIVE".
  for (int i = 0;; ++i) {
    std::string text = upper(labels[i]);
    if (i == selected) text = "[ " + text + " ]";
    const float width = look::measure({text, look::Family::monospace, 13.0f, 0.8f}).x;
    if (i == index) return {x + width / 2, 18.0f + 8.0f};
    x += width + 20.0f;
  }
}

TEST_F(AppTest, ClickingATabSelectsItAndClearsTheNoticeAndConfirmation) {
  sign_in();
  auto app = start(nullptr);
  app->notice = "Sign in first to send files.";
  app->delete_confirm = Confirm::delete_account;
  // The brackets move with the selection and shift the tabs after it, so the position is worked
  // out for the row as drawn before the click, with Send selected.
  const ImVec2 receive = tab_centre(RECEIVE, SEND);
  // A click takes three frames: one with the pointer resting there, so that ImGui knows the window
  // under it, one with the button down and one with it up again.
  imgui_.frame([&] { app->ui(shell_); }, receive, false);
  imgui_.frame([&] { app->ui(shell_); }, receive, true);
  imgui_.frame([&] { app->ui(shell_); }, receive, false);
  EXPECT_EQ(app->tab, RECEIVE);
  EXPECT_FALSE(app->notice);
  EXPECT_EQ(app->delete_confirm, Confirm::unset);
  // ImGui resets the cursor at the start of each frame, so the hand was set by the last one, with
  // the pointer still over the tab.
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
}

TEST_F(AppTest, TabsIgnoreClicksWhileATransferRunsButStillShowTheHand) {
  sign_in();
  auto app = start(nullptr);
  app->busy = true;
  // The notice stands in for everything a tab change clears: if it survives, the click was dropped
  // as a whole and not just the change of tab.
  app->notice = "kept";
  const ImVec2 account = tab_centre(ACCOUNT, SEND);
  imgui_.frame([&] { app->ui(shell_); }, account, false);
  imgui_.frame([&] { app->ui(shell_); }, account, true);
  imgui_.frame([&] { app->ui(shell_); }, account, false);
  EXPECT_EQ(app->tab, SEND);
  EXPECT_EQ(app->notice, "kept");
  EXPECT_EQ(ImGui::GetMouseCursor(), ImGuiMouseCursor_Hand);
}

TEST_F(AppTest, EndingWhileIdleReturnsAtOnce) {
  auto app = start(nullptr);
  app->on_exit();
  EXPECT_FALSE(app->stopping);
}

TEST_F(AppTest, EndingDuringATransferStopsItAndWaitsForItsEnd) {
  auto app = start(nullptr);
  auto [stop_tx, stop_rx] = oneshot::channel<std::monostate>();
  app->stop = std::move(stop_tx);
  app->busy = true;
  // The transfer: reports progress until it is stopped, then ends.
  Poster post = app->post;
  // The receiver and the poster are passed by value, which moves them into the coroutine's frame,
  // so they live as long as it does and don't depend on the caller's variables.
  auto transfer = [](oneshot::Receiver<std::monostate> stop, Poster post) -> asio::awaitable<void> {
    post(update::Event{transfer::event::Progress{1, 2, 1}});
    auto stopped = co_await stop.recv();
    (void)stopped;
    // Progress can still arrive after the stop, so `Finished` is not the first message to follow
    // the signal.
    post(update::Event{transfer::event::Progress{2, 2, 1}});
    post(update::Finished{std::optional<fs::path>()});
  };
  auto handle = app->runtime.spawn(transfer(std::move(stop_rx), post));
  app->on_exit();
  EXPECT_TRUE(app->stopping);
  // Firing uses up the sender, so `stop` is empty afterwards and the signal can't be sent twice.
  EXPECT_FALSE(app->stop);
  (void)handle.blocking_join();
}

}  // namespace
}  // namespace kivo::gui
