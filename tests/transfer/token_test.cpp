#include "transfer/src/account/token.hpp"

#include "tests/support/temp_dir.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace kivo::transfer::account {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(TokenFile, PathFollowsXdgThenHome) {
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("HOME", "/home/ann");
  EXPECT_EQ(token_file(), fs::path("/cfg/KivoTransfer/token"));
  env.set("XDG_CONFIG_HOME", "");  // empty counts as unset
  EXPECT_EQ(token_file(), fs::path("/home/ann/.config/KivoTransfer/token"));
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(token_file(), fs::path("/home/ann/.config/KivoTransfer/token"));
}

TEST(TokenFile, SavedTokenIsPrivateAndReadBackTrimmed) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_CONFIG_HOME", (dir / "config").string());
  EXPECT_FALSE(token());

  ASSERT_TRUE(save(std::string("secret-1")));
  const fs::path file = dir / "config" / "KivoTransfer" / "token";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir / "config"), 0700u);
  EXPECT_EQ(token(), "secret-1");
  std::ifstream in(file);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw, "secret-1");  // no line end

  // A file left readable by others is replaced by a private one.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(save(std::string("secret-2")));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(token(), "secret-2");
  // Nothing else is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  write_file(file, "  \n tok en \t\n");
  EXPECT_EQ(token(), "tok en");
  write_file(file, " \n\t ");
  EXPECT_FALSE(token());  // blank counts as signed out
}

TEST(TokenFile, DeletingIsIdempotent) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_CONFIG_HOME", dir.path().string());
  EXPECT_TRUE(save(std::nullopt));  // no file yet: no error
  ASSERT_TRUE(save(std::string("t")));
  EXPECT_TRUE(save(std::nullopt));
  EXPECT_FALSE(fs::exists(dir / "KivoTransfer" / "token"));
  EXPECT_TRUE(save(std::nullopt));
}

TEST(TokenFile, ReportsWhyItCannotSave) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  // Without HOME the password database may still know a home folder; only check the text
  // when neither is known.
  if (!token_file()) {
    auto r = save(std::string("t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no settings folder to keep the sign-in in");
  }

  // The token's place is taken by a folder that cannot be removed like a file.
  env.set("XDG_CONFIG_HOME", dir.path().string());
  fs::create_directories(dir / "KivoTransfer" / "token" / "inside");
  auto removal = save(std::nullopt);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message(), "cannot sign out");
  EXPECT_EQ(removal.error().chain().size(), 2u);

  if (::geteuid() != 0) {  // root writes anywhere
    fs::remove_all(dir / "KivoTransfer");
    fs::create_directories(dir / "KivoTransfer");
    ::chmod((dir / "KivoTransfer").c_str(), 0500);
    auto write = save(std::string("t"));
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message(), "cannot write " + (dir / "KivoTransfer" / "token").string());
    ::chmod((dir / "KivoTransfer").c_str(), 0700);
  }
}

// Token files and folders that someone else prepared: links, devices, huge files, a folder
// open to everyone, a folder that is a link, and a relative XDG_CONFIG_HOME.
TEST(TokenFile, HostileFilesAndFoldersAreNotTrusted) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path folder = dir / "config" / "KivoTransfer";
  const fs::path file = folder / "token";
  fs::create_directories(folder);

  // Read: never through a link, never from anything but a regular file of a token's size.
  write_file(dir / "elsewhere", "someone-elses-token");
  fs::create_symlink(dir / "elsewhere", file);
  EXPECT_FALSE(token());
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(token());
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(token());  // and returns at once instead of waiting for a writer
  fs::remove(file);
  write_file(file, std::string(1024 * 1024, 'x'));
  EXPECT_FALSE(token());
  fs::remove(file);

  // Write: a folder open to everyone is made private again before the token goes in.
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(save(std::string("secret")));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(token(), "secret");

  // A settings folder that is a link is refused; nothing is written where it points.
  fs::remove_all(folder);
  fs::create_directory(dir / "trap");
  fs::create_directory_symlink(dir / "trap", folder);
  auto linked = save(std::string("secret"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "cannot write " + file.string());
  EXPECT_TRUE(fs::is_empty(dir / "trap"));

  // A relative XDG_CONFIG_HOME is ignored, as the XDG rule says.
  env.set("XDG_CONFIG_HOME", "relative/config");
  env.set("HOME", (dir / "home").string());
  EXPECT_EQ(token_file(), dir / "home" / ".config" / "KivoTransfer" / "token");
}

}  // namespace
}  // namespace kivo::transfer::account
