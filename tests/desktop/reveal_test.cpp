// Opening a folder in the file manager: the right argument, and no child left unreaped.
#include "desktop/src/gui/reveal.hpp"
#include "tests/support/env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace kivo::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Children of this process, zombies included, from /proc.
int children_of_this_process() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) state ppid ...": the name may hold spaces, so read after the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) ++count;
  }
  return count;
}

TEST(Reveal, OpensTheParentFolderAndReapsTheOpener) {
  test::TempDir dir;
  const fs::path record = dir / "opened";
  // A stand-in for xdg-open that records its argument.
  const fs::path opener = dir / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << (dir / "opened.part").string() << "'\nmv '"
                        << (dir / "opened.part").string() << "' '" << record.string() << "'\n";
  fs::permissions(opener, fs::perms::owner_all);
  test::ScopedEnv env("PATH", dir.path().string() + ":/usr/bin:/bin");

  struct Case {
    fs::path given;
    std::string opened;
  };
  const Case cases[] = {
      {"/home/ann/Downloads/photos", "/home/ann/Downloads"},
      {"report.pdf", "report.pdf"},  // no parent: the path itself
  };
  for (const Case& c : cases) {
    fs::remove(record);
    reveal(c.given);
    // Bounded waits: a fault fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(record)) << "the opener did not run";
    std::ifstream in(record);
    std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(opened, c.opened);
    while (children_of_this_process() > 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(children_of_this_process(), 0) << "the opener was left as a zombie";
  }
}

TEST(Reveal, AMissingOpenerIsIgnored) {
  test::TempDir dir;
  test::ScopedEnv env("PATH", dir.path().string());
  reveal("/home/ann/Downloads/photos");
  SUCCEED();
}

}  // namespace
}  // namespace kivo::gui
