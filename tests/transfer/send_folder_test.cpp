// The share's temporary folder: created private, never through a link or in someone else's
// entry, removed without following links, and left-overs of killed shares swept.
#include "transfer/src/lib/send_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::transfer {
namespace {

namespace fs = std::filesystem;

// Runs SendFolder::create() on a real directory tree. The fixture points TMPDIR at a fresh
// directory, so the folder's path follows from the process id, and the tests plant entries at that
// path or beside it before the call and then look at what is left on disk. The returned object
// owns the folder: while it lives a second create() is refused, and once it is destroyed the path
// has to be gone and free to use again.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A process id that is certainly gone: a child that has exited and been reaped.
pid_t dead_pid() {
  pid_t pid = ::fork();
  // _exit keeps the child from running exit handlers or flushing stdio buffers it inherited from
  // the test process.
  if (pid == 0) ::_exit(0);
  // Until it is reaped the child stays a zombie, whose id still counts as in use.
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

class SendFolderTest : public ::testing::Test {
protected:
  SendFolderTest() { env_.set("TMPDIR", tmp_.path().string()); }
  fs::path own() const { return tmp_ / ("kivo-send-" + std::to_string(::getpid())); }

  test::TempDir tmp_{"kivo-sendfolder"};
  test::ScopedEnv env_;
};

TEST_F(SendFolderTest, IsAPrivateFolderRemovedWithoutFollowingLinks) {
  fs::path outside = tmp_ / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  {
    auto folder = SendFolder::create();
    ASSERT_TRUE(folder) << folder.error().report();
    EXPECT_EQ(folder->path(), own());
    struct stat st;
    ASSERT_EQ(::lstat(own().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Links inside the folder to what lies outside it.
    fs::create_directory_symlink(outside, own() / "folder-link");
    fs::create_symlink(outside / "keep.txt", own() / "file-link");
    auto second = SendFolder::create();
    ASSERT_FALSE(second) << "two shares of one program would share the folder";
    EXPECT_EQ(second.error().message(), "another share is running in this program");
  }
  // symlink_status looks at the entry itself; plain exists() would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(own())));
  // read() gives an empty string for a missing file, so this fails if keep.txt was deleted or
  // emptied through either link.
  EXPECT_EQ(read(outside / "keep.txt"), "keep");
  // Free again once the first is gone.
  auto again = SendFolder::create();
  EXPECT_TRUE(again) << again.error().report();
}

TEST_F(SendFolderTest, AnEntryThatIsNotOursFailsTheShare) {
  fs::path target = tmp_ / "target";
  fs::create_directories(target);
  std::ofstream(target / "file") << "theirs";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link to a folder", [&] { fs::create_directory_symlink(target, own()); }},
      {"a dangling link", [&] { fs::create_symlink(tmp_ / "nowhere", own()); }},
      {"a file", [&] { std::ofstream(own()) << "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto folder = SendFolder::create();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), own().string() + " exists and is not a folder of ours; remove it and try again");
    EXPECT_TRUE(fs::exists(fs::symlink_status(own()))) << "someone else's entry was removed";
    EXPECT_EQ(read(target / "file"), "theirs");
    EXPECT_FALSE(fs::exists(tmp_ / "nowhere")) << "created through a link";
    // Removes the link itself and not its target, so target/file survives for the next case and
    // own() is free again.
    fs::remove(own());
  }
}

TEST_F(SendFolderTest, AFolderOfOursLeftBehindIsReused) {
  // A real folder under this process's own id, as an earlier process with the same id could leave
  // it. Its old content has to go and its mode return from 0755 to 0700.
  fs::create_directories(own() / "data");
  std::ofstream(own() / "data" / "old") << "old";
  ::chmod(own().c_str(), 0755);
  auto folder = SendFolder::create();
  ASSERT_TRUE(folder) << folder.error().report();
  EXPECT_FALSE(fs::exists(own() / "data" / "old"));
  struct stat st;
  ASSERT_EQ(::lstat(own().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SendFolderTest, SweepsFoldersOfKilledSharesOnly) {
  const pid_t gone = dead_pid();
  fs::path stale = tmp_ / ("kivo-send-" + std::to_string(gone));
  fs::create_directories(stale / "data");
  std::ofstream(stale / "data" / "blob") << "x";
  // A folder of a process that still runs (our parent), names that are no share's, and a link.
  fs::path alive = tmp_ / ("kivo-send-" + std::to_string(::getppid()));
  fs::create_directories(alive);
  fs::create_directories(tmp_ / "kivo-send-abc");
  fs::path target = tmp_ / "target";
  fs::create_directories(target);
  // The link bears a dead id too, so being a link is the one thing that can spare it from the
  // sweep.
  const pid_t gone_too = dead_pid();
  fs::path link = tmp_ / ("kivo-send-" + std::to_string(gone_too));
  fs::create_directory_symlink(target, link);

  auto folder = SendFolder::create();
  ASSERT_TRUE(folder) << folder.error().report();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(alive));
  EXPECT_TRUE(fs::exists(tmp_ / "kivo-send-abc"));
  EXPECT_TRUE(fs::is_symlink(link)) << "a link is nobody's share folder";
  EXPECT_TRUE(fs::exists(target));
}

}  // namespace
}  // namespace kivo::transfer
