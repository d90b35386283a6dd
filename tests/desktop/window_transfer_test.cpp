// Transfers through the real window: a real kivo-service and kivo-relay on loopback, the real
// `kivo` command line as the other computer under its own account, and the window driven with
// xdotool. Every transfer view reached is kept as a PNG in the build folder.
#include "tests/desktop/window_driven.hpp"
#include "tests/support/local_relay.hpp"

#include <map>
#include <random>

namespace kivo::gui {
namespace {

using namespace window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool green(Rgb c) { return c[1] > 150 && c[0] < 140 && c[2] > 90 && c[2] < 170; }

void write_random(const fs::path& path, size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file below `root` by its relative path, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::is_directory(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  return files;
}

class WindowTransfer : public Driven {
protected:
  void SetUp() override {
    Driven::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    relay_.emplace();
    // The window and the command line alike use the test's relay.
    env_.set("KIVO_RELAY", relay_->url());
    env_.set("KIVO_RELAY_TOKEN", std::string(test::LocalRelay::token));
    env_.set("KIVO_RELAY_ONLY", std::nullopt);
    extra_env_ = {{"KIVO_RELAY", relay_->url()},
                  {"KIVO_RELAY_TOKEN", std::string(test::LocalRelay::token)},
                  {"KIVO_RELAY_ONLY", std::nullopt},
                  {"TMPDIR", tmp_.path().string()}};
    fs::create_directories(home() / "Downloads");
  }

  void TearDown() override {
    for (auto& process : others_) {
      process->signal(9);
      process->wait();
    }
    others_.clear();
    Driven::TearDown();
  }

  // `kivo ARGS` run in `folder` as a new account `email`.
  test::Process& kivo_in(const fs::path& folder, const std::string& email, const std::vector<std::string>& args) {
    const Json made = admin("/admin/accounts", Json{{"email", email}});
    EXPECT_TRUE(made.is_object() && made.contains("token"));
    const fs::path config = dir_.path() / ("other-" + email);
    fs::create_directories(config / "KivoTransfer");
    std::ofstream(config / "KivoTransfer" / "token") << (made.is_object() ? made.value("token", "") : "") << "\n";
    fs::create_directories(folder);
    std::string command = "cd \"$0\" && exec \"$1\"";
    for (size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 2) + "\"";
    std::vector<std::string> argv{"-c", command, folder.string(), (test::binary_dir() / "kivo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    test::EnvChanges changes{{"XDG_CONFIG_HOME", config.string()}, {"HOME", config.string()}};
    for (const auto& [name, value] : extra_env_) changes[name] = value;
    others_.push_back(std::make_unique<test::Process>("/bin/sh", argv, changes));
    return *others_.back();
  }

  // `kivo send` of `path` as `email`: its ticket.
  std::string kivo_send(const fs::path& path, const std::string& email, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"send", path.filename().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    test::Process& sender = kivo_in(path.parent_path(), email, args);
    const std::string prefix = "  kivo receive ";
    while (std::optional<std::string> line = sender.read_line())
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    ADD_FAILURE() << "kivo send gave no ticket";
    return "";
  }

  // Opens the receive form, types `ticket` and clicks Receive.
  void receive_in_window(const std::string& ticket) {
    const Shot send = wait_for("the tab row", tabs_shown);
    click_tab(send, 1);
    const Shot form =
        wait_for("the receive form", [](const Shot& s) { return s.count(SURFACE, 18, 60, WIDTH - 18, 200) > 5000; });
    const auto box = form.longest(40, SURFACE);
    click(WIDTH / 2, box.first + box.second / 2);
    type(ticket);
    const Shot typed = wait_for("the Receive button lit", [](const Shot& s) {
      return s.count_if(18, HEIGHT - 60, WIDTH - 18, HEIGHT - 18, lit) > 2000;
    });
    keep(typed, "receive-ticket");
    const auto buttons = typed.runs(HEIGHT - 60, HEIGHT - 18, 3, lit);
    ASSERT_FALSE(buttons.empty());
    click((buttons.back().first + buttons.back().second) / 2, HEIGHT - 36);
  }

  // Pixels of the status line's colour in the band below the tabs (its small capitals are drawn
  // smoothed, so the colour is matched loosely).
  template <class Pick> static size_t status_pixels(const Shot& s, Pick pick) {
    return s.count_if(18, 48, WIDTH - 18, 70, pick);
  }

  std::optional<test::LocalRelay> relay_;
  test::TempDir tmp_{"kivo-gui-tmp"};
  std::vector<std::unique_ptr<test::Process>> others_;
};

TEST_F(WindowTransfer, ATicketFromTheCommandLineIsReceivedThroughTheWindow) {
  const fs::path shared = dir_.path() / "outbox" / "holiday";
  write_random(shared / "photo.raw", 6 * 1024 * 1024 + 3, 11);
  write_random(shared / "notes" / "day 1.txt", 800, 12);
  write_random(shared / "readme.txt", 30, 13);
  const std::string ticket = kivo_send(shared, "hal@example.com");
  ASSERT_FALSE(ticket.empty());

  signed_in_as("ida@example.com");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(receive_in_window(ticket));

  // Pictures while it runs (a quick transfer may leave none before the end), then the Done view:
  // the green "Received" status once the folder is saved.
  const fs::path saved = home() / "Downloads" / "holiday";
  bool kept_running = false;
  const Shot done = wait_for("the Done view", [&](const Shot& s) {
    const bool finished = status_pixels(s, green) > 10 && fs::exists(saved);
    if (!finished && !kept_running && s.count(ACCENT, 18, 60, WIDTH - 18, HEIGHT - 70) > 400) {
      keep(s, "receiving");
      kept_running = true;
    }
    return finished;
  });
  keep(done, "receive-done");
  EXPECT_TRUE(tree_of(saved) == tree_of(shared)) << "the saved files differ from the shared ones";
}

TEST_F(WindowTransfer, AReceiveTheSenderRefusesShowsWhyInTheWindow) {
  const fs::path shared = dir_.path() / "outbox" / "plan.txt";
  write_random(shared, 700, 14);
  const std::string ticket = kivo_send(shared, "jo@example.com", {"--to", "kim@example.com"});
  ASSERT_FALSE(ticket.empty());

  signed_in_as("lu@example.com");
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_NO_FATAL_FAILURE(receive_in_window(ticket));
  // "Stopped" in red over the explanation and its hint.
  const Shot failed = wait_for("the failed view", [](const Shot& s) { return status_pixels(s, red) > 10; });
  keep(failed, "receive-failed");
  // "Details": the header box below the hint opens on a click to the whole error.
  int top = 100;
  while (top < 300 && failed.at(WIDTH / 2, top) == PANEL) ++top;
  int bottom = top;
  while (bottom < 300 && failed.at(WIDTH / 2, bottom) != PANEL) ++bottom;
  ASSERT_LT(bottom, 300) << "no Details header";
  click(WIDTH / 2, (top + bottom) / 2);
  const Shot details = wait_for("the details", [&](const Shot& s) {
    return s.count_if(18, bottom + 4, WIDTH - 18, bottom + 60, [](Rgb c) { return c[0] > 150 && c[1] > 150; }) > 30;
  });
  keep(details, "receive-failed-details");
  EXPECT_FALSE(fs::exists(home() / "Downloads" / "plan.txt"));
}

}  // namespace
}  // namespace kivo::gui
