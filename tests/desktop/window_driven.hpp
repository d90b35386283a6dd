#pragma once
// The real window driven like a user would: xdotool on the virtual display, pictures of the
// window read back with ImageMagick's import, a real kivo-service, and every view reached kept as a
// PNG in the build folder for a person to look at.
#include "tests/desktop/window_fixture.hpp"
#include "tests/support/env.hpp"
#include "tests/support/local_service.hpp"
#include "transfer/src/account/client.hpp"

#include <array>

namespace kivo::gui::window_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = transfer::account::Json;

using Rgb = std::array<uint8_t, 3>;
constexpr Rgb PANEL{17, 17, 16};
constexpr Rgb ACCENT{255, 176, 0};
constexpr Rgb DANGER{220, 38, 38};
constexpr Rgb SURFACE{26, 26, 25};
constexpr Rgb LINE{42, 42, 40};
constexpr int WIDTH = 480;
constexpr int HEIGHT = 600;

// One picture of the window, RGB, rows top to bottom.
struct Shot {
  std::string rgba;
  Rgb at(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * WIDTH + static_cast<size_t>(x)) * 4;
    return {static_cast<uint8_t>(rgba[i]), static_cast<uint8_t>(rgba[i + 1]), static_cast<uint8_t>(rgba[i + 2])};
  }
  bool valid() const { return rgba.size() == static_cast<size_t>(WIDTH) * HEIGHT * 4; }
  // Pixels of `colour` in the box [x0, x1) x [y0, y1).
  size_t count(Rgb colour, int x0, int y0, int x1, int y1) const {
    size_t n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (at(x, y) == colour) ++n;
    return n;
  }
  template <class Pick> size_t count_if(int x0, int y0, int x1, int y1, Pick pick) const {
    size_t n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (pick(at(x, y))) ++n;
    return n;
  }
  // The longest vertical run of `colour` in column `x`.
  int longest_run(int x, Rgb colour) const { return longest(x, colour).second; }
  // Where that run starts and how long it is.
  std::pair<int, int> longest(int x, Rgb colour) const {
    std::pair<int, int> best{0, 0};
    int current = 0;
    for (int y = 0; y < HEIGHT; ++y) {
      current = at(x, y) == colour ? current + 1 : 0;
      if (current > best.second) best = {y - current + 1, current};
    }
    return best;
  }
  // The horizontal runs of columns in rows [y0, y1) that hold a pixel for which `pick` is true,
  // joined across gaps narrower than `gap`: one run per button or word group.
  template <class Pick> std::vector<std::pair<int, int>> runs(int y0, int y1, int gap, Pick pick) const {
    std::vector<std::pair<int, int>> found;
    for (int x = 0; x < WIDTH; ++x) {
      bool hit = false;
      for (int y = y0; y < y1 && !hit; ++y) hit = pick(at(x, y));
      if (!hit) continue;
      if (!found.empty() && x - found.back().second <= gap) found.back().second = x;
      else found.emplace_back(x, x);
    }
    return found;
  }
};

class Driven : public Window {
protected:
  void SetUp() override {
    Window::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    xdotool_ = find_program("xdotool");
    if (!xdotool_) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool): these tests type into the window";
    import_ = find_program("import");
    if (!import_) GTEST_SKIP() << "ImageMagick's import is not installed: these tests look at the window";
    service_.emplace();
    service_url = service_->url();
    // The test's own requests to the admin interface go to the same service.
    env_.set("KIVO_SERVICE", service_url);
  }

  void TearDown() override {
    if (program_) {
      if (window_) request_close(window_);
      program_->signal(9);
      program_->wait();
    }
    Window::TearDown();
  }

  // Starts the program and waits for its window and its first frames.
  void open() {
    test::EnvChanges changes = env();
    for (const auto& [name, value] : extra_env_) changes[name] = value;
    program_ = start(changes);
    window_ = wait_for_window(*program_);
    ASSERT_NE(window_, 0u);
    xdo({"windowfocus", std::to_string(window_)});
  }

  void xdo(const std::vector<std::string>& args) {
    const test::ProcessResult r = test::run(*xdotool_, args, {{"DISPLAY", display_name_}});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  void type(const std::string& text) { xdo({"type", "--delay", "60", text}); }
  // Held long enough for the program to draw a frame with the key down.
  void press(const std::string& key) { xdo({"keydown", key, "sleep", "0.4", "keyup", key, "sleep", "0.2"}); }
  void click(int x, int y) {
    xdo({"mousemove", "--window", std::to_string(window_), std::to_string(x), std::to_string(y), "sleep", "0.4",
         "mousedown", "1", "sleep", "0.4", "mouseup", "1", "sleep", "0.3"});
    // Away again, so that no button stays hovered in later pictures.
    xdo({"mousemove", "--window", std::to_string(window_), "470", "300"});
  }

  Shot capture() {
    const fs::path raw = dir_.path() / "window.rgba";
    const test::ProcessResult r =
        test::run(*import_, {"-window", std::to_string(window_), "-depth", "8", "rgba:" + raw.string()},
                  {{"DISPLAY", display_name_}});
    if (r.status != 0) return {};
    return Shot{read_file(raw)};
  }

  // Waits until the window shows what `ready` looks for; fails the test after the patience.
  template <class Ready> Shot wait_for(const char* what, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    Shot shot;
    while (std::chrono::steady_clock::now() < deadline) {
      shot = capture();
      if (shot.valid() && ready(shot)) return shot;
      std::this_thread::sleep_for(200ms);
    }
    ADD_FAILURE() << "the window never showed " << what;
    return shot;
  }

  // Keeps the picture as a PNG in the build folder.
  void keep(const Shot& shot, const std::string& name) {
    if (!shot.valid()) return;
    const fs::path raw = dir_.path() / "keep.rgba";
    std::ofstream(raw, std::ios::binary) << shot.rgba;
    if (auto convert = find_program("convert")) {
      const fs::path png = test::binary_dir() / ("kivo-gui-" + name + ".png");
      test::run(*convert, {"-size", "480x600", "-depth", "8", "rgba:" + raw.string(), png.string()});
      std::cout << "The " << name << " view: " << png.string() << std::endl;
    }
  }

  Json admin(const std::string& path, const std::optional<Json>& body = std::nullopt) {
    auto answer = transfer::account::call_blocking(path, std::string(test::LocalService::admin_token), body);
    if (!answer || answer->status != 200) return nullptr;
    return answer->body;
  }

  fs::path token_file() const { return dir_.path() / "config" / "KivoTransfer" / "token"; }

  // Signed in as a new account of the service before the program starts.
  void signed_in_as(const std::string& email) {
    const Json made = admin("/admin/accounts", Json{{"email", email}});
    ASSERT_TRUE(made.is_object() && made.contains("token"));
    fs::create_directories(token_file().parent_path());
    std::ofstream(token_file()) << made.value("token", "") << "\n";
  }

  template <class Check> bool eventually(Check check) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // The tab row: three word groups in the top band, "[ SEND ]" lit while Send is selected.
  static bool lit(Rgb c) { return c[0] > 200 && c[1] > 120 && c[2] < 60; }
  static bool tabs_shown(const Shot& s) { return s.count_if(18, 18, 200, 40, lit) > 20; }
  // The sign-in screen's address entry: a box of the entry's height in the middle column.
  static bool sign_in_screen(const Shot& s);
  std::vector<std::pair<int, int>> tab_runs(const Shot& s) {
    return s.runs(18, 40, 14, [](Rgb c) { return c != PANEL; });
  }
  void click_tab(const Shot& s, size_t index) {
    const auto runs = tab_runs(s);
    ASSERT_EQ(runs.size(), 3u) << "the tab row should hold three tabs";
    click((runs[index].first + runs[index].second) / 2, 29);
  }
  // The buttons of a bottom row: bordered boxes in the band above the bottom margin.
  static std::vector<std::pair<int, int>> bottom_buttons(const Shot& s) {
    return s.runs(HEIGHT - 60, HEIGHT - 18, 3, [](Rgb c) { return c != PANEL; });
  }

  std::optional<fs::path> xdotool_;
  std::optional<fs::path> import_;
  std::optional<test::LocalService> service_;
  test::ScopedEnv env_;
  // More of the program's environment, for tests that need it.
  test::EnvChanges extra_env_;
  std::unique_ptr<test::Process> program_;
  ::Window window_ = 0;
};

// The runs of `colour` in column `x`, top to bottom: (first row, length).
inline std::vector<std::pair<int, int>> column_runs(const Shot& s, int x, Rgb colour) {
  std::vector<std::pair<int, int>> found;
  for (int y = 0; y < HEIGHT; ++y) {
    if (s.at(x, y) != colour) continue;
    if (!found.empty() && found.back().first + found.back().second == y) ++found.back().second;
    else found.emplace_back(y, 1);
  }
  return found;
}

// The longest run of `colour` in any row of [y0, y1), up to `most` long (so that a frame's
// border line across the window does not count): (row, first column, length).
inline std::array<int, 3> widest_row_run(const Shot& s, int y0, int y1, int x0, int x1, Rgb colour, int most = 300) {
  std::array<int, 3> best{0, 0, 0};
  for (int y = y0; y < y1; ++y) {
    int current = 0;
    for (int x = x0; x <= x1; ++x) {
      if (x < x1 && s.at(x, y) == colour) {
        ++current;
        continue;
      }
      if (current > best[2] && current <= most) best = {y, x - current, current};
      current = 0;
    }
  }
  return best;
}

inline bool Driven::sign_in_screen(const Shot& s) {
  for (const auto& [top, length] : column_runs(s, 115, SURFACE))
    if (length >= 20 && length <= 40) return true;
  return false;
}

inline bool red(Rgb c) { return c[0] > 170 && c[1] < 90 && c[2] < 90; }

}  // namespace kivo::gui::window_test
