// The real `kivo_gui` on a virtual X display (Xvfb, started by each test on a free display):
// its window, the one screenshot, the stored settings across runs, and running without a display.
#include "desktop/src/gui/storage.hpp"
#include "tests/desktop/window_fixture.hpp"

namespace kivo::gui {
namespace {

using namespace window_test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  // The panel and, on the Send tab, the drop zone's surface.
  size_t panel = 0;
  for (size_t i = 0; i < pixels.size(); i += 4) {
    const auto r = static_cast<uint8_t>(pixels[i]), g = static_cast<uint8_t>(pixels[i + 1]),
               b = static_cast<uint8_t>(pixels[i + 2]);
    if ((r == 17 && g == 17 && b == 16) || (r == 26 && g == 26 && b == 25)) ++panel;
  }
  EXPECT_GT(panel, SHOT_BYTES / 4 * 9 / 10) << "the frame should be mostly the panel and drop zone colours";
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
