// The stored settings file and the screenshot file: where they go, how they are written, and
// what damaged or hostile files there do.
#include "desktop/src/gui/screenshot.hpp"
#include "desktop/src/gui/storage.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace kivo::gui {
namespace {

namespace fs = std::filesystem;

// Runs the settings store and the screenshot writer against real files in temporary folders. The
// settings tests plant or save a file, then read it through a `Storage` opened afresh, so they
// check what reached the disk and not only what memory holds. The screenshot tests prepare a path,
// call the writer once and compare result, bytes, mode and file kind. Reading and writing here use
// binary mode, so zero bytes and invalid UTF-8 pass through unchanged.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of the statement, so the text is in the file before the
// caller opens it. An existing file is truncated, and a failed open goes unreported.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(Storage, DataFolderFollowsXdgDataHomeOnlyWhenAbsolute) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<fs::path> folder;
  };
  const Case cases[] = {
      {"/data", "/home/ann", fs::path("/data/kivotransfer")},
      {"relative/data", "/home/ann", fs::path("/home/ann/.local/share/kivotransfer")},
      {"", "/home/ann", fs::path("/home/ann/.local/share/kivotransfer")},
      {std::nullopt, "/home/ann", fs::path("/home/ann/.local/share/kivotransfer")},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("HOME", c.home);
    // Both cases without an XDG value print "(unset)", so a failure there has to be told apart by
    // the expected folder.
    EXPECT_EQ(data_dir("KivoTransfer"), c.folder) << c.xdg.value_or("(unset)");
  }
}

TEST(Storage, ValuesSurviveAReopenAndTheFileIsReplacedWhole) {
  test::TempDir dir;
  const fs::path folder = dir / "data" / "kivotransfer";
  {
    // The inner scope destroys this store before the second one opens, so the values checked later
    // can only come from the file. Nothing here creates `folder`, so `flush` has to make it,
    // including its parent.
    Storage storage = Storage::open(folder);
    EXPECT_EQ(storage.get("save_dir"), std::nullopt);
    storage.set("save_dir", "/home/ann/Downloads");
    storage.set("relay", "true");
    ASSERT_TRUE(storage.flush());
  }
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits that `st_mode` also carries and leaves the permissions: the
  // folder and the file are open to their owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "settings.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Storage again = Storage::open(folder);
  EXPECT_EQ(again.get("save_dir"), "/home/ann/Downloads");
  EXPECT_EQ(again.get("relay"), "true");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(Storage, DamagedOrForeignFilesReadAsEmpty) {
  // The binary case gives its length of 4 explicitly because the text starts with a zero byte.
  // Built as a plain C string it would be empty and only repeat the last case.
  const std::pair<const char*, std::string> cases[] = {
      {"truncated", R"({"save_dir": "/ho)"},
      {"not json", "save_dir=/home"},
      {"an array", R"(["save_dir", "/home"])"},
      {"binary", std::string("\0\xff\xfe{", 4)},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    test::TempDir dir;
    write_file(dir / "settings.json", text);
    Storage storage = Storage::open(dir.path());
    EXPECT_EQ(storage.get("save_dir"), std::nullopt) << name;
    // The next save replaces the damaged file with a good one.
    storage.set("relay", "false");
    ASSERT_TRUE(storage.flush()) << name;
    EXPECT_EQ(Storage::open(dir.path()).get("relay"), "false") << name;
  }
  // Values of other types are skipped, strings kept.
  test::TempDir dir;
  // The 7 is valid JSON but no string, so that one key reads as absent while its neighbour still
  // loads.
  write_file(dir / "settings.json", R"({"save_dir": 7, "relay": "true"})");
  Storage mixed = Storage::open(dir.path());
  EXPECT_EQ(mixed.get("save_dir"), std::nullopt);
  EXPECT_EQ(mixed.get("relay"), "true");
}

TEST(Storage, AFailedWriteKeepsTheValuesForTheNextFlush) {
  test::TempDir dir;
  write_file(dir / "blocker", "a file where the folder should be");
  // The parent of the folder is a regular file, so creating the folder fails whatever rights the
  // test runs with. Permission bits would not stop a root user.
  Storage storage = Storage::open(dir / "blocker" / "kivotransfer");
  storage.set("relay", "true");
  EXPECT_FALSE(storage.flush());
  EXPECT_EQ(storage.get("relay"), "true");
}

Image test_image(int width, int height) {
  // Four bytes per pixel. The cast comes first so that the whole product is computed as `size_t`
  // and not as `int`.
  Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // The pattern repeats only after 256 bytes, because 7 is odd, so a lost or shifted byte shows up
  // in a comparison. Byte 37, for example, is 259 cut down to 3.
  for (size_t i = 0; i < image.rgba.size(); ++i) image.rgba[i] = static_cast<uint8_t>(i * 7);
  return image;
}

TEST(Screenshot, PathNamesTheSize) {
  EXPECT_EQ(screenshot_path(480, 600), fs::path("/tmp/kivo-shot-480x600.rgba"));
  EXPECT_EQ(screenshot_path(960, 1200), fs::path("/tmp/kivo-shot-960x1200.rgba"));
}

TEST(Screenshot, WritesANewPrivateFileOfTheRawPixels) {
  test::TempDir dir;
  const Image image = test_image(48, 60);
  const fs::path path = dir / "shot.rgba";
  ASSERT_TRUE(write_screenshot(path, image));
  const std::string bytes = read_file(path);
  // 48 x 60 pixels of 4 bytes make 11520 bytes, which leaves no room for a header.
  ASSERT_EQ(bytes.size(), 48u * 60u * 4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), image.rgba);
  struct stat info{};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Whatever exists at the path stays as it was, and nothing behind a link is touched.
TEST(Screenshot, LeavesAnythingAlreadyThereUntouched) {
  const Image image = test_image(8, 8);
  struct Case {
    const char* name;
    // Puts something at `path` before the write; `target` is the file a link points to and stays
    // unused in the cases without a link.
    std::function<void(const fs::path& path, const fs::path& target)> prepare;
  };
  const Case cases[] = {
      {"a regular file", [](const fs::path& path, const fs::path&) { write_file(path, "mine"); }},
      {"a link to a file",
       [](const fs::path& path, const fs::path& target) {
         write_file(target, "mine");
         fs::create_symlink(target, path);
       }},
      {"a dangling link", [](const fs::path& path, const fs::path& target) { fs::create_symlink(target, path); }},
      {"a folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const fs::path path = dir / "shot.rgba";
    const fs::path target = dir / "target";
    c.prepare(path, target);
    // Of the four cases only the link to a file creates the target. `symlink_status` does not
    // follow links, so a dangling link at `path` is still seen as a link below.
    const bool target_existed = fs::exists(fs::symlink_status(target));
    const auto kind_before = fs::symlink_status(path).type();
    EXPECT_FALSE(write_screenshot(path, image)) << c.name;
    EXPECT_EQ(fs::symlink_status(path).type(), kind_before) << c.name;
    if (fs::is_regular_file(fs::symlink_status(path))) EXPECT_EQ(read_file(path), "mine") << c.name;
    if (target_existed) EXPECT_EQ(read_file(target), "mine") << c.name;
    else EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << c.name << ": created through the link";
  }
}

TEST(Screenshot, AnUnwritableFolderIsIgnored) {
  // The parent folder is missing, so the write must report failure rather than create it or throw.
  EXPECT_FALSE(write_screenshot("/nonexistent-folder/kivo-shot.rgba", test_image(2, 2)));
}

}  // namespace
}  // namespace kivo::gui
