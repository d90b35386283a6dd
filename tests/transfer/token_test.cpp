#include "transfer/src/account/token.hpp"

#include "tests/support/temp_dir.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Token files that someone else put in place: a link, a folder, a huge file and a FIFO are
// not read as a sign-in.
TEST(TokenFile, HostileTokenFilesAreNotRead) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path folder = dir / "config" / "KivoTransfer";
  const fs::path file = folder / "token";
  fs::create_directories(folder);

  // Never through a link, never from anything but a regular file of a token's size.
  write_file(dir / "elsewhere", "someone-elses-token");
  fs::create_symlink(dir / "elsewhere", file);
  EXPECT_FALSE(token()) << "a link";
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(token()) << "a folder";
  fs::remove(file);
  write_file(file, std::string(1024 * 1024, 'x'));
  EXPECT_FALSE(token()) << "a huge file";
  fs::remove(file);

  // A FIFO, with a writer that gives a token line to whoever opens it for reading. It is not
  // read, and reading returns at once instead of waiting for a writer; the writer is held up
  // in its open until a reader comes, so the test lets one come once the token is read.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::thread writer([&file] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // the reader may be gone when it writes
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string line = "fifo-token\n";
    [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
  });
  const auto from_fifo = token();
  const int release = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (release >= 0) ::close(release);
  EXPECT_FALSE(from_fifo) << "a FIFO gave " << from_fifo.value_or("");
}

// A settings folder open to everyone is made private again before the token goes in.
TEST(TokenFile, LooseSettingsFolderIsMadePrivate) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path folder = dir / "config" / "KivoTransfer";
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(save(std::string("secret")));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(token(), "secret");
}

// A settings folder that is a link is refused; nothing is written where it points.
TEST(TokenFile, LinkedSettingsFolderIsRefused) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_CONFIG_HOME", (dir / "config").string());
  const fs::path folder = dir / "config" / "KivoTransfer";
  fs::create_directories(dir / "config");
  fs::create_directory(dir / "trap");
  fs::create_directory_symlink(dir / "trap", folder);
  auto linked = save(std::string("secret"));
  EXPECT_FALSE(linked);
  if (!linked) {
    EXPECT_EQ(linked.error().message(), "cannot write " + (folder / "token").string());
  }
  EXPECT_TRUE(fs::is_empty(dir / "trap"));
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG rule says.
TEST(TokenFile, RelativeXdgConfigHomeIsIgnored) {
  test::TempDir dir;
  test::ScopedEnv env("XDG_CONFIG_HOME", "relative/config");
  env.set("HOME", (dir / "home").string());
  EXPECT_EQ(token_file(), dir / "home" / ".config" / "KivoTransfer" / "token");
}

}  // namespace
}  // namespace kivo::transfer::account
