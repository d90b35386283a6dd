// The icon file that notifications point to, where the data folder is odd or cannot be made.
#include "desktop/src/gui/notification.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace kivo::gui {
namespace {

namespace fs = std::filesystem;

// Each test runs in its own process, so each sees the first, and only, computation of the file.
TEST(NotificationIcon, ARelativeDataHomeMeansTheHomeFolder) {
  test::TempDir dir;
  test::ScopedEnv env("HOME", dir.path().string());
  env.set("XDG_DATA_HOME", "relative/data");
  const fs::path expected = dir / ".local" / "share" / "kivotransfer" / "icon.png";
  EXPECT_EQ(notification_icon::ICON_FILE(), expected.string());
  EXPECT_GT(fs::file_size(expected), 0u);
  EXPECT_FALSE(fs::exists(fs::current_path() / "relative"));
}

TEST(NotificationIcon, AFolderThatCannotBeMadeGivesNoIconForTheRun) {
  test::TempDir dir;
  std::ofstream(dir / "a-file") << "x";
  test::ScopedEnv env("XDG_DATA_HOME", (dir / "a-file" / "data").string());
  EXPECT_EQ(notification_icon::ICON_FILE(), std::nullopt);
  // Not tried again, even once it could work.
  fs::remove(dir / "a-file");
  EXPECT_EQ(notification_icon::ICON_FILE(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "a-file"));
}

}  // namespace
}  // namespace kivo::gui
