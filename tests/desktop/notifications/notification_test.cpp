// Notifications through the session bus to a stand-in notification service: shown only while the
// window is away or unfocused, with the texts of each transfer's end and the icon file.
#include "desktop/src/gui/notification.hpp"
#include "tests/desktop/app_fixture.hpp"
#include "tests/support/process.hpp"
#include "transfer/src/lib/explain.hpp"

#include <sstream>

namespace kivo::assets {
extern const std::span<const unsigned char> icon_png;
}

namespace kivo::gui {
namespace {

namespace fs = std::filesystem;
namespace ev = transfer::event;

struct Shown {
  std::string app, summary, body, icon;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string embedded_icon() { return std::string(assets::icon_png.begin(), assets::icon_png.end()); }

class Notifications : public test::AppFixture {
protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus: run under dbus-run-session";
  }

  void start_service() {
    service_.emplace(test::binary_dir() / "fake_notifications", std::vector<std::string>{});
    ASSERT_EQ(service_->read_line(), "ready");
  }

  // The application with its real notification path.
  std::unique_ptr<App> start_app() {
    auto app = start();
    app->notifier = [app = app.get()](std::string summary, std::string body) {
      notify_in_background(app->runtime, std::move(summary), std::move(body));
    };
    return app;
  }

  // The next notification the service was asked to show.
  Shown next_shown() {
    const std::optional<std::string> line = service_->read_line();
    if (!line) {
      ADD_FAILURE() << "the service ended";
      return {};
    }
    std::vector<std::string> fields;
    std::stringstream in(*line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    fields.resize(4);
    return {fields[0], fields[1], fields[2], fields[3]};
  }

  // A frame with this focus, then the end of a transfer in `phase`.
  void end_transfer(App& app, bool focused, bool hidden, Phase phase, update::Finished end) {
    shell_.has_focus = focused;
    app.hidden = hidden;
    app.logic(shell_);
    app.busy = true;
    app.phase = std::move(phase);
    app.handle(std::move(end), std::chrono::steady_clock::now());
  }

  fs::path icon_path() const { return dir_ / "data" / "kivotransfer" / "icon.png"; }

  std::optional<test::Process> service_;
};

TEST_F(Notifications, ShownOnlyWhileTheWindowIsAwayOrUnfocusedWithEachEndsTexts) {
  start_service();
  auto app = start_app();
  // Focused and visible: nothing. The next notification proves that none went out before it.
  end_transfer(*app, true, false, phase::Connecting{}, update::Finished{std::optional<fs::path>(home() / "Desktop" / "seen")});
  EXPECT_TRUE(std::holds_alternative<phase::Done>(app->phase));

  end_transfer(*app, false, false, phase::Connecting{},
               update::Finished{std::optional<fs::path>(home() / "Downloads" / "photos")});
  Shown shown = next_shown();
  EXPECT_EQ(shown.app, "Kivo Transfer");
  EXPECT_EQ(shown.summary, "Download complete");
  EXPECT_EQ(shown.body, "0 files saved to Downloads/photos");
  EXPECT_EQ(shown.icon, icon_path().string());
  EXPECT_EQ(read_file(icon_path()), embedded_icon());

  // Sent away by a close during the transfer: shown although the window had the focus.
  shell_.has_focus = true;
  app->hidden = true;
  app->logic(shell_);
  app->busy = true;
  app->phase = phase::Sharing{.ticket = "t", .files = 3, .bytes = 30};
  app->handle(update::Event{ev::Progress{30, 30, 3}}, std::chrono::steady_clock::now());
  shown = next_shown();
  EXPECT_EQ(shown.summary, "Transfer complete");
  EXPECT_EQ(shown.body, "The receiver has all 3 files. You can stop sharing.");

  // A failure: the explanation's title and hint. One stopped by the user says nothing.
  const std::string stopped = "stopped by user";
  app->stopping = true;
  end_transfer(*app, false, false, phase::Receiving{}, update::Finished{std::unexpected(stopped)});
  app->stopping = false;
  const std::string lost = "no new data for 10 minutes, giving up: connection lost";
  end_transfer(*app, false, false, phase::Receiving{}, update::Finished{std::unexpected(lost)});
  shown = next_shown();
  const transfer::Explanation explanation = transfer::explain(lost);
  EXPECT_EQ(shown.summary, explanation.title);
  EXPECT_EQ(shown.body, explanation.hint);
}

TEST_F(Notifications, TheIconIsWrittenOncePerRun) {
  start_service();
  fs::create_directories(icon_path().parent_path());
  std::ofstream(icon_path()) << "an older picture";
  auto app = start_app();
  end_transfer(*app, false, false, phase::Connecting{}, update::Finished{std::optional<fs::path>(home() / "a.txt")});
  EXPECT_EQ(next_shown().icon, icon_path().string());
  EXPECT_EQ(read_file(icon_path()), embedded_icon());

  // Deleted while the program runs: the notifications point to the missing file.
  fs::remove(icon_path());
  end_transfer(*app, false, false, phase::Connecting{}, update::Finished{std::optional<fs::path>(home() / "a.txt")});
  EXPECT_EQ(next_shown().icon, icon_path().string());
  EXPECT_FALSE(fs::exists(icon_path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(icon_path().parent_path()), fs::directory_iterator()), 0);
}

TEST_F(Notifications, WithoutAServiceNothingHappens) {
  show_notification("Download complete", "1 file saved to home/a.txt", std::nullopt);
  auto app = start_app();
  end_transfer(*app, false, false, phase::Connecting{}, update::Finished{std::optional<fs::path>(home() / "a.txt")});
  // The blocking call ends by itself; stopping the runtime waits for it.
  app->runtime.shutdown();
  EXPECT_TRUE(std::holds_alternative<phase::Done>(app->phase));
}

}  // namespace
}  // namespace kivo::gui
