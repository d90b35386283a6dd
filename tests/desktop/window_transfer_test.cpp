// Transfers through the real window: a real kivo-service and kivo-relay on loopback, the real
// `kivo` command line as the other computer under its own account, and the window driven with
// xdotool. Every transfer view reached is kept as a PNG in the build folder.
#include "blobs/src/ticket.hpp"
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

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

  void client_message(::Window to, Atom type, std::array<long, 5> data) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = to;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    for (size_t i = 0; i < data.size(); ++i) event.xclient.data.l[i] = data[i];
    XSendEvent(display_, to, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The next event for the test's own windows that `want` takes; none after the patience.
  template <class Want> std::optional<XEvent> next_event(Want want) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_)) {
        XEvent event{};
        XNextEvent(display_, &event);
        if (want(event)) return event;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Drags `path` onto the window and drops it there, as a file manager does over X11: the drag
  // protocol's enter, position and drop, with the path handed over as a URI list.
  void drop(const fs::path& path) {
    const Atom aware = atom("XdndAware");
    ASSERT_TRUE(eventually([&] {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* value = nullptr;
      const bool has = XGetWindowProperty(display_, window_, aware, 0, 1, False, AnyPropertyType, &type, &format,
                                          &count, &after, &value) == Success && type != None;
      if (value) XFree(value);
      return has;
    })) << "the window takes no drops";
    const ::Window source = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    const Atom uri_list = atom("text/uri-list");
    const Atom selection = atom("XdndSelection");
    XSetSelectionOwner(display_, selection, source, CurrentTime);
    const long from = static_cast<long>(source);
    client_message(window_, atom("XdndEnter"), {from, 5L << 24, static_cast<long>(uri_list), 0, 0});
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), WIDTH / 2, HEIGHT / 2, &x, &y, &child);
    client_message(window_, atom("XdndPosition"),
                   {from, 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy"))});
    const Atom status = atom("XdndStatus");
    const auto accepted = next_event([&](const XEvent& e) { return e.type == ClientMessage && e.xclient.message_type == status; });
    ASSERT_TRUE(accepted) << "the window did not answer the drag";
    EXPECT_TRUE(accepted->xclient.data.l[1] & 1) << "the window refused the drop";
    client_message(window_, atom("XdndDrop"), {from, 0, CurrentTime, 0, 0});
    // The window asks for the dropped data; it gets the file's URI.
    const auto request = next_event([](const XEvent& e) { return e.type == SelectionRequest; });
    ASSERT_TRUE(request) << "the window did not ask for the dropped data";
    const XSelectionRequestEvent& asked = request->xselectionrequest;
    const std::string uris = "file://" + path.string() + "\r\n";
    XChangeProperty(display_, asked.requestor, asked.property, uri_list, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.requestor = asked.requestor;
    notify.xselection.selection = asked.selection;
    notify.xselection.target = asked.target;
    notify.xselection.property = asked.property;
    notify.xselection.time = asked.time;
    XSendEvent(display_, asked.requestor, False, NoEventMask, &notify);
    XFlush(display_);
    const Atom finished = atom("XdndFinished");
    EXPECT_TRUE(next_event([&](const XEvent& e) { return e.type == ClientMessage && e.xclient.message_type == finished; }))
        << "the drop did not finish";
    XDestroyWindow(display_, source);
  }

  // The text the window put on the clipboard.
  std::optional<std::string> clipboard() {
    const ::Window asker = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    const Atom into = atom("KIVO_TEST_CLIPBOARD");
    XConvertSelection(display_, atom("CLIPBOARD"), atom("UTF8_STRING"), into, asker, CurrentTime);
    XFlush(display_);
    const auto answered = next_event([](const XEvent& e) { return e.type == SelectionNotify; });
    std::optional<std::string> text;
    if (answered && answered->xselection.property != None) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* value = nullptr;
      if (XGetWindowProperty(display_, asker, into, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count, &after,
                             &value) == Success && value)
        text = std::string(reinterpret_cast<char*>(value), count);
      if (value) XFree(value);
    }
    XDestroyWindow(display_, asker);
    return text;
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

TEST_F(WindowTransfer, AFolderDroppedOnTheWindowIsSharedAndTheCommandLineDownloadsIt) {
  const fs::path shared = dir_.path() / "outbox" / "photos";
  write_random(shared / "photo.raw", 8 * 1024 * 1024 + 9, 21);
  write_random(shared / "2024" / "beach.raw", 5000, 22);
  signed_in_as("mo@example.com");
  ASSERT_NO_FATAL_FAILURE(open());
  const Shot send = wait_for("the send form", tabs_shown);
  keep(send, "send-idle");
  ASSERT_NO_FATAL_FAILURE(drop(shared));

  // Preparing while the files are fingerprinted (kept when caught), then the ticket row with its
  // lit Copy button.
  bool kept_hashing = false;
  const Shot sharing = wait_for("the ticket row", [&](const Shot& s) {
    const auto copy = s.runs(60, 200, 3, lit);
    const bool ticket = !copy.empty() && s.count(SURFACE, 18, 60, WIDTH - 18, 200) > 3000 &&
                        s.count_if(18, 60, WIDTH - 18, 200, lit) > 300;
    if (!ticket && !kept_hashing && s.count(ACCENT, 18, 60, WIDTH - 18, HEIGHT - 70) > 200) {
      keep(s, "hashing");
      kept_hashing = true;
    }
    return ticket;
  });
  keep(sharing, "sharing");
  const auto lit_boxes = sharing.runs(60, 200, 3, lit);
  const int copy_x = (lit_boxes.back().first + lit_boxes.back().second) / 2;
  int copy_y = 60;
  while (copy_y < 200 && !lit(sharing.at(copy_x, copy_y))) ++copy_y;
  click(copy_x, copy_y + 8);
  std::optional<std::string> ticket;
  ASSERT_TRUE(eventually([&] {
    ticket = clipboard();
    return ticket && blobs::BlobTicket::parse(*ticket).has_value();
  })) << "Copy put no ticket on the clipboard";

  // The other computer downloads it with the command line.
  const fs::path inbox = dir_.path() / "inbox";
  test::Process& receiver = kivo_in(inbox, "ned@example.com", {"receive", *ticket});
  const test::ProcessResult received = receiver.wait();
  ASSERT_EQ(received.status, 0) << received.out << received.err;
  EXPECT_TRUE(tree_of(inbox / "photos") == tree_of(shared)) << "the downloaded files differ from the shared ones";
  // "Receiver has everything" in green.
  const Shot everything = wait_for("the receiver's end", [](const Shot& s) { return status_pixels(s, green) > 10; });
  keep(everything, "sharing-everything");
}

}  // namespace
}  // namespace kivo::gui
