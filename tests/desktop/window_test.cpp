// The real `kivo_gui` on a virtual X display (Xvfb, started by each test on a free display):
// its window, the one screenshot, the stored settings across runs, and running without a display.
#include "desktop/src/gui/storage.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kivo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits are bounded so that a broken program fails the test instead of hanging it; they are
// generous because the sanitizer build on a loaded machine starts slowly.
constexpr auto PATIENCE = 120s;
constexpr const char* SHOT = "/tmp/kivo-shot-480x600.rgba";
constexpr size_t SHOT_BYTES = 480 * 600 * 4;

std::optional<fs::path> find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  return std::nullopt;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every run of the program that draws 20 frames writes the screenshot path in /tmp, so the window
// tests take turns, also across build folders, through a lock on a file beside it.
class ShotLock {
public:
  ShotLock() : fd_(::open("/tmp/kivo-gui-window-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~ShotLock() {
    if (fd_ >= 0) ::close(fd_);
  }

private:
  int fd_;
};

// Removes a screenshot left by an earlier run, but only a plain file of ours.
void remove_old_shot() {
  struct stat info{};
  if (::lstat(SHOT, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid()) ::unlink(SHOT);
}

class Window : public ::testing::Test {
protected:
  void SetUp() override {
    const auto xvfb = find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): the window tests need a virtual display";
    lock_.emplace();
    // -displayfd: the server picks a free display and writes its number to standard output.
    xvfb_.emplace(*xvfb, std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    const std::optional<std::string> number = xvfb_->read_line();
    ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
    display_name_ = ":" + *number;
    display_ = XOpenDisplay(display_name_.c_str());
    ASSERT_NE(display_, nullptr) << "cannot connect to " << display_name_;
    fs::create_directories(home());
  }

  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    xvfb_.reset();  // kills and reaps the server
  }

  fs::path home() const { return dir_ / "home"; }
  fs::path data() const { return dir_ / "data"; }
  fs::path settings_file() const { return data() / "kivotransfer" / "settings.json"; }

  void sign_in() {
    fs::create_directories(dir_ / "config" / "KivoTransfer");
    std::ofstream(dir_ / "config" / "KivoTransfer" / "token") << "a-token\n";
  }

  test::EnvChanges env(std::optional<std::string> xdg_data = std::nullopt) const {
    // Under the sanitizers the program's exit reports two blocks of 56 bytes that Mesa's software
    // driver leaves behind, reachable only from the driver's own mappings and with no stack
    // beyond the allocator, so no suppression can name them. The leak check is therefore off in
    // the program started here; the application's own code runs under it in the other tests.
    std::string asan = "detect_leaks=0";
    if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
    return {{"DISPLAY", display_name_},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_DATA_HOME", xdg_data ? *xdg_data : data().string()},
            {"ASAN_OPTIONS", asan},
            {"GSETTINGS_BACKEND", "memory"},
            {"NO_AT_BRIDGE", "1"}};
  }

  std::unique_ptr<test::Process> start(const test::EnvChanges& changes) {
    return std::make_unique<test::Process>(test::binary_dir() / "kivo_gui", std::vector<std::string>{}, changes);
  }

  // The program's top-level window, found by its class; none before it is mapped.
  std::optional<::Window> find_window() {
    ::Window root = DefaultRootWindow(display_);
    ::Window parent = 0, root_return = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    std::optional<::Window> found;
    if (XQueryTree(display_, root, &root_return, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count && !found; ++i) {
        XClassHint hint{};
        if (XGetClassHint(display_, children[i], &hint)) {
          if (hint.res_class && std::string(hint.res_class) == "KivoTransfer") {
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable)
              found = children[i];
          }
          if (hint.res_name) XFree(hint.res_name);
          if (hint.res_class) XFree(hint.res_class);
        }
      }
      if (children) XFree(children);
    }
    return found;
  }

  ::Window wait_for_window(test::Process& program) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto window = find_window()) return *window;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "kivo_gui opened no window; its output: " << program.wait().err;
    return 0;
  }

  // Asks the window to close as a window manager would.
  void request_close(::Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // Moves the pointer over the window: each move is input, so the program draws frames.
  void wiggle(::Window window, int step) {
    XWarpPointer(display_, None, window, 0, 0, 0, 0, 100 + (step % 2) * 50, 300 + (step % 3) * 20);
    XFlush(display_);
  }

  // Runs the program until its window shows, then closes it; returns how it ended.
  test::ProcessResult run_and_close(const test::EnvChanges& changes) {
    auto program = start(changes);
    const ::Window window = wait_for_window(*program);
    if (window) request_close(window);
    return program->wait();
  }

  std::optional<ShotLock> lock_;  // released after the program and the server are gone
  test::TempDir dir_{"kivo-gui-test"};
  std::optional<test::Process> xvfb_;
  std::string display_name_;
  Display* display_ = nullptr;
};

TEST_F(Window, OpensTitledWithItsClassSizeAndMinimumAndClosesWhenIdle) {
  auto program = start(env());
  const ::Window window = wait_for_window(*program);
  ASSERT_NE(window, 0u);

  char* name = nullptr;
  ASSERT_TRUE(XFetchName(display_, window, &name));
  EXPECT_STREQ(name, "Kivo Transfer");
  XFree(name);

  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display_, window, &hint));
  EXPECT_STREQ(hint.res_class, "KivoTransfer");
  XFree(hint.res_name);
  XFree(hint.res_class);

  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display_, window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 420);
  EXPECT_EQ(hints.min_height, 540);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display_, window, &attributes));
  EXPECT_EQ(attributes.width, 480);
  EXPECT_EQ(attributes.height, 600);

  // A close while no transfer runs ends the program normally.
  request_close(window);
  const test::ProcessResult result = program->wait();
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(Window, WithoutADisplayItExitsWithTheErrorOnStandardError) {
  test::EnvChanges changes = env();
  changes["DISPLAY"] = std::nullopt;
  const test::ProcessResult result = test::run(test::binary_dir() / "kivo_gui", {}, changes);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: cannot open the window"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("DISPLAY"), std::string::npos) << result.err;
}

// The 20th frame is captured to /tmp as raw RGBA, privately; the picture is also kept as a PNG
// in the build folder for a person to look at.
TEST_F(Window, TheTwentiethFrameIsCapturedOnceAsAPrivateFile) {
  remove_old_shot();
  sign_in();  // signed in, so that the frame shows its tab row
  auto program = start(env());
  const ::Window window = wait_for_window(*program);
  ASSERT_NE(window, 0u);

  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  std::error_code ec;
  for (int step = 0; std::chrono::steady_clock::now() < deadline; ++step) {
    if (fs::file_size(SHOT, ec) == SHOT_BYTES) break;
    wiggle(window, step);
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_EQ(fs::file_size(SHOT, ec), SHOT_BYTES) << "no complete screenshot appeared";
  struct stat info{};
  ASSERT_EQ(::lstat(SHOT, &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string pixels = read_file(SHOT);
  ASSERT_EQ(pixels.size(), SHOT_BYTES);
  size_t panel = 0;
  for (size_t i = 0; i < pixels.size(); i += 4)
    if (static_cast<uint8_t>(pixels[i]) == 17 && static_cast<uint8_t>(pixels[i + 1]) == 17 &&
        static_cast<uint8_t>(pixels[i + 2]) == 16)
      ++panel;
  EXPECT_GT(panel, SHOT_BYTES / 4 * 9 / 10) << "the frame should be mostly the panel colour";
  // The selected tab, "[ SEND ]" in ACCENT, sits in the top left corner.
  size_t accent = 0;
  for (size_t y = 18; y < 40; ++y)
    for (size_t x = 18; x < 120; ++x) {
      const size_t i = (y * 480 + x) * 4;
      if (static_cast<uint8_t>(pixels[i]) > 200 && static_cast<uint8_t>(pixels[i + 1]) > 120 &&
          static_cast<uint8_t>(pixels[i + 2]) < 60)
        ++accent;
    }
  EXPECT_GT(accent, 20u) << "no selected tab drawn";

  if (auto convert = find_program("convert")) {
    const fs::path png = test::binary_dir() / "kivo-gui-frame.png";
    const test::ProcessResult made =
        test::run(*convert, {"-size", "480x600", "-depth", "8", std::string("rgba:") + SHOT, png.string()});
    EXPECT_EQ(made.status, 0) << made.err;
    std::cout << "The captured frame: " << png.string() << std::endl;
  }

  request_close(window);
  EXPECT_EQ(program->wait().status, 0);
  remove_old_shot();
}

TEST_F(Window, SettingsPersistAcrossRuns) {
  fs::create_directories(home() / "Downloads");
  fs::create_directories(dir_ / "elsewhere");

  // First run: nothing stored, so the defaults are saved at the end.
  ASSERT_EQ(run_and_close(env()).status, 0);
  {
    Storage stored = Storage::open(data() / "kivotransfer");
    EXPECT_EQ(stored.get("save_dir"), (home() / "Downloads").string());
    EXPECT_EQ(stored.get("relay"), "false");
  }

  // Values stored by an earlier run come back and are saved again.
  {
    Storage stored = Storage::open(data() / "kivotransfer");
    stored.set("save_dir", (dir_ / "elsewhere").string());
    stored.set("relay", "true");
    ASSERT_TRUE(stored.flush());
  }
  ASSERT_EQ(run_and_close(env()).status, 0);
  {
    Storage stored = Storage::open(data() / "kivotransfer");
    EXPECT_EQ(stored.get("save_dir"), (dir_ / "elsewhere").string());
    EXPECT_EQ(stored.get("relay"), "true");
  }

  // A folder that is gone and a relay value in capitals fall back to the defaults.
  fs::remove(dir_ / "elsewhere");
  {
    Storage stored = Storage::open(data() / "kivotransfer");
    stored.set("relay", "TRUE");
    ASSERT_TRUE(stored.flush());
  }
  ASSERT_EQ(run_and_close(env()).status, 0);
  {
    Storage stored = Storage::open(data() / "kivotransfer");
    EXPECT_EQ(stored.get("save_dir"), (home() / "Downloads").string());
    EXPECT_EQ(stored.get("relay"), "false");
  }

  // A damaged file starts with the defaults and is replaced by a good one.
  std::ofstream(settings_file(), std::ios::trunc) << "{\"save_dir\": ";
  const test::ProcessResult damaged = run_and_close(env());
  EXPECT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(Storage::open(data() / "kivotransfer").get("relay"), "false");
}

TEST_F(Window, ARelativeXdgDataHomeIsIgnored) {
  ASSERT_EQ(run_and_close(env("relative/data")).status, 0);
  EXPECT_TRUE(fs::exists(home() / ".local" / "share" / "kivotransfer" / "settings.json"));
  EXPECT_FALSE(fs::exists(settings_file()));
}

}  // namespace
}  // namespace kivo::gui
