#pragma once
// The real `kivo_gui` on a virtual X display (Xvfb, started by each test on a free display): the
// fixture that starts the server and the program, finds the window and talks to it as a window
// manager would.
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

namespace kivo::gui::window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits are bounded so that a broken program fails the test instead of hanging it; they are
// generous because the sanitizer build on a loaded machine starts slowly.
constexpr auto PATIENCE = 120s;
constexpr const char* SHOT = "/tmp/kivo-shot-480x600.rgba";
constexpr size_t SHOT_BYTES = 480 * 600 * 4;

inline std::optional<fs::path> find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  return std::nullopt;
}

inline std::string read_file(const fs::path& path) {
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
inline void remove_old_shot() {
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
            {"NO_AT_BRIDGE", "1"},
            {"KIVO_SERVICE", service_url}};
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

  // Where the program's account requests go: a closed local port unless a test runs a service.
  std::string service_url = "http://127.0.0.1:9";
  std::optional<ShotLock> lock_;  // released after the program and the server are gone
  test::TempDir dir_{"kivo-gui-test"};
  std::optional<test::Process> xvfb_;
  std::string display_name_;
  Display* display_ = nullptr;
};

}  // namespace kivo::gui::window_test
