// The import of shared files: naming, walking, hashing progress and the stored collection, on
// real files and a real file-system store.
#include "transfer/src/lib/import.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <unistd.h>

#include "base/async/runtime.hpp"
#include "blobs/src/format/collection.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::transfer {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Creates missing parent folders first, as opening a stream does not. The stream is a temporary,
// so the file is flushed and closed when the statement ends and can be read at once.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A name is compared without regard to case but keeps its own spelling. In the first row
// "report.PDF" clashes with "Report.pdf" and becomes "report (2).PDF"; the third name then finds
// both the plain form and number 2 taken and gets 3.
TEST(Unique, KeepsTopLevelNamesDistinct) {
  struct Case {
    const char* name;
    Names in, out;
  };
  const Case cases[] = {
      {"letter case ignored", {"Report.pdf", "report.PDF", "Report.pdf"}, {"Report.pdf", "report (2).PDF", "Report (3).pdf"}},
      {"last dot only", {"archive.tar.gz", "archive.tar.gz"}, {"archive.tar.gz", "archive.tar (2).gz"}},
      {"no extension", {"notes", "notes"}, {"notes", "notes (2)"}},
      {"leading dot is no extension", {".env", ".env"}, {".env", ".env (2)"}},
      {"a numbered name already taken", {"a.txt", "a (2).txt", "a.txt"}, {"a.txt", "a (2).txt", "a (3).txt"}},
      {"non-ASCII letters fold too", {"Ärger.txt", "ärger.TXT"}, {"Ärger.txt", "ärger (2).TXT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `unique` remembers through this set what it has handed out, so it must be shared by all
    // names of one case and start empty for the next.
    std::set<std::string> used;
    Names got;
    for (const auto& n : c.in) got.push_back(unique(n, used));
    EXPECT_EQ(got, c.out);
  }
}

class Walk : public ::testing::Test {
protected:
  Names names(const std::vector<fs::path>& paths, const std::optional<std::string>& share = std::nullopt) {
    auto entries = walk_shared(paths, share);
    // An expectation that does not return, since this helper has a result to give; the test below
    // therefore guards the access to the entries.
    EXPECT_TRUE(entries) << entries.error().report();
    Names out;
    if (entries)
      for (const auto& e : *entries) out.push_back(e.name);
    // Folder iteration has no fixed order, so the names are sorted bytewise before comparing. That
    // puts "Photos (2)/" before "Photos/", and capitals before small letters.
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir dir_{"kivo-walk"};
};

// An entry's name starts with the shared item's own name, never with the folders above it, and a
// share name goes in front of that. Hidden files count, while folders without files leave no
// entry.
TEST_F(Walk, NamesFollowTheSharedItems) {
  write_file(dir_ / "a.txt", "a");
  write_file(dir_ / "Docs/x/y.md", "y");
  write_file(dir_ / "Docs/.env", "hidden");
  write_file(dir_ / "one/Photos/p1.jpg", "1");
  write_file(dir_ / "two/Photos/p2.jpg", "2");
  fs::create_directories(dir_ / "Docs/empty/deeper");

  EXPECT_EQ(names({dir_ / "a.txt"}), (Names{"a.txt"}));
  EXPECT_EQ(names({dir_ / "Docs"}), (Names{"Docs/.env", "Docs/x/y.md"}));
  // Only the top-level name is numbered; the files inside the second "Photos" keep theirs.
  EXPECT_EQ(names({dir_ / "one/Photos", dir_ / "two/Photos"}), (Names{"Photos (2)/p2.jpg", "Photos/p1.jpg"}));
  EXPECT_EQ(names({dir_ / "a.txt", dir_ / "Docs"}, "N"), (Names{"N/Docs/.env", "N/Docs/x/y.md", "N/a.txt"}));
}

TEST_F(Walk, FollowsNoLinksAndSkipsWhatIsNoFile) {
  write_file(dir_ / "outside/secret.txt", "not shared");
  fs::create_directories(dir_ / "Shared/empty");
  fs::create_symlink(dir_ / "outside/secret.txt", dir_ / "Shared/file-link");
  fs::create_directory_symlink(dir_ / "outside", dir_ / "Shared/folder-link");
  // Opening a pipe for reading normally blocks until somebody writes to it, so a pipe taken for a
  // file could hang an import.
  ASSERT_EQ(::mkfifo((dir_ / "Shared/pipe").c_str(), 0600), 0);
  // The walk succeeds with no entries: what it skips is not an error.
  EXPECT_EQ(names({dir_ / "Shared"}), Names{});
}

TEST_F(Walk, RefusesTheRootAndNamesThatAreNotUtf8) {
  auto root = walk_shared({"/"}, std::nullopt);
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "cannot send the filesystem root");

  // The byte 0xff occurs in no valid UTF-8 text.
  const std::string bad = "bad\xff";
  write_file(dir_ / bad, "x");
  write_file(dir_ / "Folder" / bad / "inner.txt", "x");
  // The bad name is tried both as the shared item itself and as a folder further down, where only
  // the walk comes across it.
  for (const fs::path& p : {dir_ / bad, dir_ / "Folder"}) {
    SCOPED_TRACE(p.string());
    auto entries = walk_shared({p}, std::nullopt);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().message(), "file name is not UTF-8");
  }
}

// A folder that can't be listed fails the whole walk, so that a share never silently lacks files.
TEST_F(Walk, AnUnreadableFolderFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write_file(dir_ / "Docs/x/secret.bin", "x");
  fs::permissions(dir_ / "Docs/x", fs::perms::none);
  auto entries = walk_shared({dir_ / "Docs"}, std::nullopt);
  // The rights are given back before the result is checked, so the tree can be deleted afterwards.
  fs::permissions(dir_ / "Docs/x", fs::perms::owner_all);
  EXPECT_FALSE(entries);
}

// A real store in a temporary folder, and the events one import reports.
class Import : public ::testing::Test {
protected:
  // Throws on failure because the fatal assertions of GoogleTest can't be used in a constructor.
  Import() : runtime_(Runtime::create().value()) {
    auto loading = blobs::store::fs::FsStore::load(dir_ / "store");
    auto loaded = runtime_.block_on(std::move(loading));
    if (!loaded) throw std::runtime_error(loaded.error().report());
    store_.emplace(std::move(*loaded));
  }
  // The future is copied out before the store object goes away, as it could not be asked for
  // afterwards. The wait then ends only when the store has stopped, while the runtime and the
  // folder, destroyed after this body, still exist.
  ~Import() override {
    auto stopping = store_->shutdown();
    (void)runtime_.block_on(std::move(stopping));
    std::shared_future<void> stopped = store_->stopped();
    store_.reset();
    stopped.wait();
  }

  Outcome<ImportedShare> run(std::vector<fs::path> paths, std::optional<std::string> name = std::nullopt) {
    EventCallback callback = [this](Event e) {
      // The lock allows for events arriving from other threads. The tests read `hashing_` without
      // it, but only once `run` has returned.
      std::lock_guard lock(mutex_);
      if (auto* h = std::get_if<event::Hashing>(&e)) hashing_.push_back(*h);
    };
    auto importing = import(*store_, std::move(paths), std::move(name), callback);
    return runtime_.block_on(std::move(importing));
  }

  blobs::format::Collection collection(const ImportedShare& share) {
    blobs::format::StoreSimpleStore simple(*store_);
    auto loading = blobs::format::Collection::load(share.root.hash(), simple);
    auto loaded = runtime_.block_on(std::move(loading));
    EXPECT_TRUE(loaded) << loaded.error().report();
    // On a failed load the test is already marked as failed, and the empty collection lets it
    // continue without touching a missing value.
    return loaded ? *loaded : blobs::format::Collection();
  }

  // Declared first and so destroyed last: the store's files outlive both the store and the
  // runtime.
  test::TempDir dir_{"kivo-import"};
  Runtime runtime_;
  std::optional<blobs::store::fs::FsStore> store_;
  std::mutex mutex_;
  std::vector<event::Hashing> hashing_;
};

TEST_F(Import, StoresTheCollectionInByteOrderWithItsSizes) {
  write_file(dir_ / "in/b", "bbbb");
  write_file(dir_ / "in/a/z", "zz");
  // This file's name clashes with the folder "a" shared before it, so it is stored as "a (2)". Its
  // content happens to look like that name but is six bytes long.
  write_file(dir_ / "in2/a", "a (2)!");
  write_file(dir_ / "in/empty.txt", "");
  auto share = run({dir_ / "in/b", dir_ / "in/a", dir_ / "in2/a", dir_ / "in/empty.txt"});
  ASSERT_TRUE(share) << share.error().report();
  EXPECT_EQ(share->root.format(), blobs::BlobFormat::HashSeq);
  auto c = collection(*share);
  Names stored;
  for (const auto& [name, hash] : c) stored.push_back(name);
  // The blank sorts before "/", and both before letters.
  EXPECT_EQ(stored, (Names{"a (2)", "a/z", "b", "empty.txt"}));
  // Sizes follow the stored order, not the order in which the paths were given; they add up to the
  // 12 bytes expected as the total below.
  EXPECT_EQ(share->sizes, (std::vector<uint64_t>{6, 2, 4, 0}));
  EXPECT_EQ(c.entries()[0].second, blobs::Hash::make("a (2)!"));
  EXPECT_EQ(c.entries()[3].second, blobs::Hash::make(""));

  // Every file gave at least its final event; the counter only grows and ends at the total.
  ASSERT_GE(hashing_.size(), 4u);
  uint64_t last = 0;
  for (const auto& h : hashing_) {
    EXPECT_EQ(h.total, 12u);
    // Equal values are allowed, since the empty file's final event adds no bytes to the counter.
    EXPECT_GE(h.done, last);
    last = h.done;
  }
  EXPECT_EQ(hashing_.back().done, 12u);
}

TEST_F(Import, ReportsHashingAtWholeMebibytesAndAtTheEnd) {
  // 3.5 MiB, so that the end does not fall on a whole MiB: events are due at 1, 2 and 3 MiB and at
  // the end.
  const uint64_t size = 3 * 1024 * 1024 + 512 * 1024;
  write_file(dir_ / "big.bin", std::string(size, 'x'));
  auto share = run({dir_ / "big.bin"});
  ASSERT_TRUE(share) << share.error().report();
  ASSERT_FALSE(hashing_.empty());
  for (const auto& h : hashing_) {
    EXPECT_EQ(h.total, size);
    EXPECT_TRUE(h.done % (1024 * 1024) == 0 || h.done == size) << h.done;
  }
  EXPECT_EQ(hashing_.back().done, size);
  EXPECT_LE(hashing_.size(), 5u) << "more than one event per MiB";
}

// Files above one 16 MiB subtree: alone, a file is hashed on the idle cores as well, beside small
// files at the share's tail too. Either way its hash is that of its bytes and the events stay as
// with one core: the counter only grows, at whole MiB and at the end, once per MiB at most.
TEST_F(Import, LargeFilesHashOnIdleCoresWithTheSameHashAndEvents) {
  // Repeatable pseudo-random bytes; the unsigned arithmetic wraps by definition. With varied
  // content, parts hashed in the wrong order or at the wrong offset change the result, which a
  // file of one repeated byte could hide.
  auto content = [](uint64_t size, uint32_t seed) {
    std::string out(size, '\0');
    uint32_t x = seed;
    for (auto& c : out) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<char>(x >> 24);
    }
    return out;
  };
  const uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::vector<uint64_t> sizes;
  };
  // The sizes lie just past boundaries: 33 MiB + 1 is two subtrees and a remainder, and 16 MiB +
  // 16385 is one subtree plus 16 KiB and one byte. The 100-byte and empty files form the small
  // tail.
  for (const Case& c : {Case{{40 * kMiB + 12345}}, Case{{33 * kMiB + 1, 16 * kMiB + 16385, 100, 0}}}) {
    // Both cases run in one fixture, so the first one's events must not count for the second.
    hashing_.clear();
    const fs::path folder = dir_ / ("share" + std::to_string(c.sizes.size()));
    std::vector<std::string> contents;
    uint64_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      contents.push_back(content(c.sizes[i], static_cast<uint32_t>(i + 7)));
      write_file(folder / ("f" + std::to_string(i)), contents.back());
      total += c.sizes[i];
    }
    auto share = run({c.sizes.size() == 1 ? folder / "f0" : folder});
    ASSERT_TRUE(share) << share.error().report();
    auto stored = collection(*share);
    ASSERT_EQ(stored.entries().size(), c.sizes.size());
    // The names f0 to f3 sort in the order they were written, so index i means the same file in
    // both lists.
    for (size_t i = 0; i < c.sizes.size(); ++i)
      EXPECT_EQ(stored.entries()[i].second, blobs::Hash::make(contents[i])) << "file " << i;

    ASSERT_FALSE(hashing_.empty());
    uint64_t last = 0;
    for (const auto& h : hashing_) {
      EXPECT_EQ(h.total, total);
      EXPECT_GE(h.done, last);
      last = h.done;
    }
    EXPECT_EQ(hashing_.back().done, total);
    // Exact positions are checked for a lone file only; with several files, the end of one need
    // not fall on a whole MiB of the total.
    if (c.sizes.size() == 1) {
      for (const auto& h : hashing_) EXPECT_TRUE(h.done % kMiB == 0 || h.done == total) << h.done;
      // One event at each whole MiB, also when the file hashes on several threads and the
      // store's items come in bursts, then one at the end.
      ASSERT_EQ(hashing_.size(), total / kMiB + 1);
      // For 40 MiB + 12345 there are 41 events: index 0 stands at 1 MiB and index 39 at 40 MiB.
      // The last one, at the total, was checked above and is left out.
      for (size_t i = 0; i + 1 < hashing_.size(); ++i) EXPECT_EQ(hashing_[i].done, (i + 1) * kMiB);
    }
  }
}

// Sharing a folder with nothing to send succeeds, with a collection that can be loaded and has no
// entries, and without a single hashing event.
TEST_F(Import, AnEmptyFolderGivesAnEmptyCollection) {
  fs::create_directories(dir_ / "Empty/inner");
  fs::create_symlink("/etc/hostname", dir_ / "Empty/link");
  auto share = run({dir_ / "Empty"});
  ASSERT_TRUE(share) << share.error().report();
  EXPECT_TRUE(share->sizes.empty());
  EXPECT_TRUE(collection(*share).empty());
  EXPECT_TRUE(hashing_.empty());
}

TEST_F(Import, AFileThatCannotBeReadIsNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(dir_ / "Docs/x/secret.bin", "secret");
  // The folder stays readable, so the walk still finds the file and the failure comes from reading
  // its content.
  fs::permissions(dir_ / "Docs/x/secret.bin", fs::perms::none);
  auto share = run({dir_ / "Docs"});
  ASSERT_FALSE(share);
  // The message uses the name within the share, not the path on disk.
  EXPECT_EQ(share.error().message(), "cannot read Docs/x/secret.bin");
  EXPECT_GE(share.error().chain().size(), 2u) << "the system's reason is missing";
}

}  // namespace
}  // namespace kivo::transfer
