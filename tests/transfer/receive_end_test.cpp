// The end of a receive (outcome and hidden folder after the store's shutdown) and the free-space
// check made before downloading.
#include "transfer/src/lib/receive_end.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "transfer/src/lib/free_space.hpp"
#include "transfer/src/lib/permanent.hpp"

namespace kivo::transfer {
namespace {

namespace fs = std::filesystem;

// A destination with a hidden store folder holding a file, and an exported file beside it.
struct Received {
  test::TempDir dest{"kivo-receive-end"};
  fs::path hidden = hidden_store(dest.path(), std::string(64, 'c'));
  fs::path saved = dest / "docs";
  Received() {
    fs::create_directories(hidden / "data");
    std::ofstream(hidden / "data" / "blob") << "partial";
    fs::create_directories(saved);
    std::ofstream(saved / "a.txt") << "hello";
  }
};

TEST(ReceiveEnd, TheHiddenStoreIsNamedAfterTheRoot) {
  EXPECT_EQ(hidden_store("/home/ann/Downloads", "ab12"), fs::path("/home/ann/Downloads/.kivo-ab12"));
}

TEST(ReceiveEnd, SuccessRemovesTheHiddenFolderAndKeepsTheFiles) {
  Received r;
  auto out = conclude(r.saved, Outcome<void>(), r.hidden);
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(*out, r.saved);
  EXPECT_FALSE(fs::exists(r.hidden));
  EXPECT_TRUE(fs::exists(r.saved / "a.txt"));
}

TEST(ReceiveEnd, AShutdownFailureAfterASuccessfulExportIsNoFailure) {
  Received r;
  auto out = conclude(r.saved, fail("the store did not stop"), r.hidden);
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(*out, r.saved);
  EXPECT_FALSE(fs::exists(r.hidden)) << "the hidden folder goes all the same";
  EXPECT_TRUE(fs::exists(r.saved / "a.txt"));
}

TEST(ReceiveEnd, AFailureKeepsTheHiddenFolderAndSaysWhere) {
  Received r;
  auto out = conclude(fail("stopped by user"), Outcome<void>(), r.hidden);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().report(), "data so far is kept in " + r.hidden.string() +
                                      "; receive the same ticket there to resume: stopped by user");
  EXPECT_TRUE(fs::exists(r.hidden / "data" / "blob"));

  auto both = conclude(fail("stopped by user"), fail("the store did not stop"), r.hidden);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().report(), "the store did not stop");
  EXPECT_TRUE(fs::exists(r.hidden / "data" / "blob"));
}

TEST(FreeSpace, TheNeedCountsTheDataAndItsTree) {
  const struct {
    uint64_t missing, needed;
  } cases[] = {
      {0, 0}, {1, 2}, {256, 257}, {257, 259}, {16384, 16448}, {uint64_t{1} << 30, (uint64_t{1} << 30) + (1 << 22)},
      {UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(space_needed(c.missing), c.needed) << c.missing;
}

TEST(FreeSpace, TooLittleRoomIsAPermanentFailureWithTheFigures) {
  const uint64_t MiB = 1 << 20;
  EXPECT_TRUE(check_free_space("/data/in", 100 * MiB, 200 * MiB));
  EXPECT_TRUE(check_free_space("/data/in", 0, 0));
  EXPECT_TRUE(check_free_space("/data/in", 256 * MiB, 257 * MiB)) << "exactly enough";
  EXPECT_FALSE(check_free_space("/data/in", 256 * MiB, 257 * MiB - 1));

  auto short_of_room = check_free_space("/data/in\x1b[2J", 1024 * MiB, 10 * MiB);
  ASSERT_FALSE(short_of_room);
  EXPECT_TRUE(short_of_room.error().is<Permanent>());
  EXPECT_EQ(short_of_room.error().report(),
            "not enough free space in /data/in\\u{1b}[2J: the download needs 1.00 GiB more, and 10.00 MiB is free; "
            "free some space, then receive the ticket again");
}

TEST(FreeSpace, TheFileSystemIsAsked) {
  test::TempDir dir{"kivo-free"};
  auto free = free_bytes(dir.path());
  ASSERT_TRUE(free) << free.error().report();
  EXPECT_GT(*free, 0u);
  auto missing = free_bytes(dir / "no" / "such" / "folder");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), io::ErrorKind::NotFound);
}

}  // namespace
}  // namespace kivo::transfer
