// The desktop program's transfers end to end without a window: the application built by
// `App::create` with the library's real send and receive, a real kivo-service and kivo-relay on
// loopback, and the real `kivo` command line as the other side, as a second account.
#include "base/async/sleep.hpp"
#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/view_texts.hpp"
#include "tests/desktop/fake_shell.hpp"
#include "tests/support/process.hpp"
#include "tests/support/transfer_test.hpp"
#include "transfer/src/lib/explain.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>

namespace kivo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_random(const fs::path& path, size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file below `root`, by its path relative to it, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (fs::is_regular_file(root)) {
    files[root.filename().string()] = read_all(root);
    return files;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_all(entry.path());
  return files;
}

class DesktopTransfer : public test::TransferTest {
protected:
  DesktopTransfer() {
    fs::create_directories(home() / "Downloads");
    env_.set("HOME", home().string());
    env_.set("XDG_DATA_HOME", (dir_.path() / "data").string());
  }

  fs::path home() const { return dir_.path() / "home"; }

  // The application signed in as `email`, with the start-up account read applied.
  std::unique_ptr<App> start_app(const std::string& email) {
    sign_in(email);
    auto app = App::create(shell_, nullptr);
    imgui_.build_fonts();
    std::optional<Update> loaded = next_message(*app);
    EXPECT_TRUE(loaded && std::holds_alternative<update::AccountLoaded>(*loaded));
    if (loaded) app->handle(std::move(*loaded), std::chrono::steady_clock::now());
    EXPECT_TRUE(app->signed_in);
    app->notifier = [](std::string, std::string) {};
    return app;
  }

  std::optional<Update> next_message(App& app) {
    auto wait = [](mpsc::Receiver<Update>& rx) -> asio::awaitable<std::optional<Update>> {
      asio::awaitable<std::optional<Update>> receive = rx.recv();
      auto got = co_await timeout(std::chrono::seconds(120), std::move(receive));
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    };
    return app.runtime.block_on(wait(app.rx));
  }

  // One whole frame of the main window.
  void draw(App& app) {
    app.logic(shell_);
    imgui_.frame([&] { app.ui(shell_); });
  }

  // Applies messages, noting each phase reached, until `until` holds; fails the test after two
  // minutes without a message.
  template <class Until> bool run_until(App& app, Until until) {
    while (!until(app)) {
      std::optional<Update> message = next_message(app);
      if (!message) {
        ADD_FAILURE() << "no message came in time";
        return false;
      }
      app.handle(std::move(*message), std::chrono::steady_clock::now());
      phases.insert(app.phase.index());
      if (std::holds_alternative<phase::Receiving>(app.phase) && app.progress)
        shown.emplace_back((*app.progress)[0], (*app.progress)[1]);
    }
    return true;
  }
  void run_until_finished(App& app) {
    run_until(app, [](App& a) { return !a.busy; });
  }

  // The other computer: the command line signed in as its own account, in its own folders.
  test::EnvChanges other_side(const std::string& email) {
    const fs::path config = dir_.path() / ("other-" + email);
    fs::create_directories(config / "KivoTransfer");
    std::ofstream(config / "KivoTransfer" / "token") << account_token(email) << "\n";
    return {{"XDG_CONFIG_HOME", config.string()}, {"HOME", config.string()}};
  }
  // Runs `kivo ARGS` in `folder` as `email`.
  std::unique_ptr<test::Process> kivo_in(const fs::path& folder, const std::string& email,
                                         const std::vector<std::string>& args) {
    fs::create_directories(folder);
    std::string command = "cd \"$0\" && exec \"$1\"";
    for (size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 2) + "\"";
    std::vector<std::string> argv{"-c", command, folder.string(), (test::binary_dir() / "kivo").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<test::Process>("/bin/sh", argv, other_side(email));
  }
  // `kivo send PATH` as `email`: the running share and its ticket.
  std::pair<std::unique_ptr<test::Process>, std::string> kivo_send(const fs::path& path, const std::string& email,
                                                                   std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"send", path.filename().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sender = kivo_in(path.parent_path(), email, args);
    const std::string prefix = "  kivo receive ";
    while (std::optional<std::string> line = sender->read_line())
      if (line->starts_with(prefix)) return {std::move(sender), line->substr(prefix.size())};
    ADD_FAILURE() << "kivo send gave no ticket: " << sender->wait().err;
    return {std::move(sender), ""};
  }

  test::TempDir dir_{"kivo-desktop-e2e"};
  test::ImGuiFixture imgui_;
  test::FakeShell shell_;
  std::set<size_t> phases;
  // Every progress (done, total) a receive showed while it ran.
  std::vector<std::pair<uint64_t, uint64_t>> shown;
};

constexpr size_t HASHING = 1, SHARING = 2, RECEIVING = 4, DONE = 6, FAILED = 7;

TEST_F(DesktopTransfer, DroppedFilesAreSharedAndTheCommandLineDownloadsThemByteIdentical) {
  auto app = start_app("ann@example.com");
  const fs::path files = dir_.path() / "files";
  write_random(files / "photo.raw", 3 * 1024 * 1024 + 17, 1);
  write_random(files / "notes" / "day 1.txt", 900, 2);

  // Two items dropped on the window: a file and a folder, shared below one top folder.
  shell_.dropped = {files / "photo.raw", files / "notes"};
  draw(*app);
  ASSERT_TRUE(app->busy);
  ASSERT_TRUE(run_until(*app, [](App& a) {
    const auto* sharing = std::get_if<phase::Sharing>(&a.phase);
    return (sharing && !sharing->ticket.empty()) || !a.busy;
  }));
  ASSERT_TRUE(std::holds_alternative<phase::Sharing>(app->phase))
      << (std::holds_alternative<phase::Failed>(app->phase) ? std::get<phase::Failed>(app->phase).error : "");
  EXPECT_TRUE(phases.contains(HASHING));
  const phase::Sharing sharing = std::get<phase::Sharing>(app->phase);
  EXPECT_EQ(sharing.files, 2u);
  EXPECT_EQ(sharing.bytes, 3u * 1024 * 1024 + 17 + 900);
  ASSERT_TRUE(app->sharing);
  const std::string top = app->sharing->second;
  draw(*app);

  // The other computer downloads the ticket with the command line.
  const fs::path inbox = dir_.path() / "inbox";
  auto receiver = kivo_in(inbox, "bo@example.com", {"receive", sharing.ticket});
  const test::ProcessResult received = receiver->wait();
  ASSERT_EQ(received.status, 0) << received.out << received.err;
  const auto got = tree_of(inbox / top);
  std::map<std::string, std::string> sent;
  sent["photo.raw"] = read_all(files / "photo.raw");
  sent["notes/day 1.txt"] = read_all(files / "notes" / "day 1.txt");
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the downloaded files differ from the shared ones";

  // The share sees its receiver finish, and the Stop ends it with its notice.
  app->handle(update::Action{tray_action::Stop{}}, std::chrono::steady_clock::now());
  run_until_finished(*app);
  EXPECT_TRUE(std::holds_alternative<phase::Idle>(app->phase));
  EXPECT_EQ(app->notice, "Stopped sharing. That ticket no longer works.");
  draw(*app);
}

TEST_F(DesktopTransfer, ATicketOnTheClipboardIsReceivedAndSavedInTheSaveFolder) {
  const fs::path shared = dir_.path() / "outbox" / "holiday";
  write_random(shared / "photo.raw", 2 * 1024 * 1024 + 5, 3);
  write_random(shared / "notes" / "day 1.txt", 1000, 4);
  write_random(shared / "readme.txt", 40, 5);
  auto [sender, ticket] = kivo_send(shared, "cy@example.com");
  ASSERT_FALSE(ticket.empty());

  auto app = start_app("dee@example.com");
  EXPECT_EQ(app->save_dir, home() / "Downloads");
  shell_.clipboard = "  " + ticket + "\n";
  app->handle(update::Action{tray_action::ReceiveClipboard{}}, std::chrono::steady_clock::now());
  ASSERT_TRUE(app->busy) << app->notice.value_or("");
  run_until_finished(*app);
  ASSERT_TRUE(std::holds_alternative<phase::Done>(app->phase))
      << (std::holds_alternative<phase::Failed>(app->phase) ? std::get<phase::Failed>(app->phase).error : "");
  EXPECT_TRUE(phases.contains(RECEIVING));
  const phase::Done done = std::get<phase::Done>(app->phase);
  EXPECT_EQ(done.folder, home() / "Downloads" / "holiday");
  EXPECT_TRUE(tree_of(done.folder) == tree_of(shared)) << "the saved files differ from the shared ones";

  // The progress the Receiving view showed only grew, never passed its total, and ended whole;
  // the total counts the collection's own list of names too, so it is a little above the files'.
  ASSERT_FALSE(shown.empty()) << "the Receiving view showed no progress";
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_LE(shown[i].first, shown[i].second);
    if (i > 0) EXPECT_GE(shown[i].first, shown[i - 1].first);
  }
  ASSERT_TRUE(app->progress);
  EXPECT_EQ((*app->progress)[0], (*app->progress)[1]);
  EXPECT_GE((*app->progress)[1], 2u * 1024 * 1024 + 5 + 1000 + 40);
  EXPECT_EQ((*app->progress)[2], 3u);
  EXPECT_EQ(percent_text((*app->progress)[0], (*app->progress)[1]), "100");

  // The Done view's texts follow what came.
  const DoneTexts texts = done_texts(app->progress, app->progress_base, done.took);
  EXPECT_EQ(texts.title, "Received 3 files");
  ASSERT_TRUE(texts.size_time_average);
  EXPECT_EQ((*texts.size_time_average)[0], "2.00 MiB");
  draw(*app);

  sender->signal(2);
  EXPECT_EQ(sender->wait().status, 0);
}

TEST_F(DesktopTransfer, AReceiveTheSenderDoesNotAllowFailsWithItsExplanation) {
  const fs::path shared = dir_.path() / "outbox" / "secret.txt";
  write_random(shared, 500, 6);
  auto [sender, ticket] = kivo_send(shared, "eve@example.com", {"--to", "someone@example.com"});
  ASSERT_FALSE(ticket.empty());

  auto app = start_app("fay@example.com");
  app->ticket_text = ticket;
  app->receive();
  ASSERT_TRUE(app->busy);
  run_until_finished(*app);
  ASSERT_TRUE(std::holds_alternative<phase::Failed>(app->phase));
  const std::string error = std::get<phase::Failed>(app->phase).error;
  const transfer::Explanation explained = transfer::explain(error);
  EXPECT_EQ(explained.title, "You're not on the sender's list") << error;
  EXPECT_EQ(explained.hint, "Ask them to add the email you sign in to Kivo Transfer with.");
  EXPECT_FALSE(fs::exists(home() / "Downloads" / "secret.txt"));
  draw(*app);

  sender->signal(2);
  EXPECT_EQ(sender->wait().status, 0);
}

}  // namespace
}  // namespace kivo::gui
