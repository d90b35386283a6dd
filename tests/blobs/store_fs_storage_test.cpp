// Per-blob storage seen through a real store folder: where verified imports land (inline in the
// database or in the four per-hash files), the bitfield file written when a worker stops and
// emptied while one holds the blob, its rebuild from data and outboard, a store killed in the
// middle of its work, and a full disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "tests/blobs/store_fs_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::test;
namespace fs = std::filesystem;

// The bitfield file of a 20480-byte blob holding only its first chunk group: digest, payload.
const char* kFirstGroupOf20480 =
    "b551d72c3cf440a3e174003e8ad3d6c3a22e9d361a46a97d9fb47d06767e2dc1"
    "0380a0010010";

std::string file_hex(const fs::path& p) { return hex_encode(read_file(p)); }

fs::path blob_file(const fs::path& root, const Hash& h, const char* suffix) {
  return root / "data" / (h.to_hex() + suffix);
}

std::vector<std::string> blob_files(const Hash& h, std::vector<const char*> suffixes) {
  std::vector<std::string> out;
  for (const char* s : suffixes) out.push_back(h.to_hex() + s);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FsStoreStorage, ALeafWithinTheInlineLimitStaysInTheDatabaseAndOnePastItGoesToFiles) {
  kivo::test::TempDir dir;
  TestBlob whole(16384, 3);  // one leaf of exactly 16384 bytes: complete in one batch
  TestBlob big(20480, 4);    // its second leaf ends at 20480
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r1, import(*store, whole, ChunkRanges::all()));
    CO_ASSERT_TRUE(r1);
    co_await wait_idle(*store);
    EXPECT_TRUE(file_names(dir / "data").empty()) << "a blob of one group lives in the database";
    AWAIT(status, store->blobs().status(whole.hash));
    CO_ASSERT_TRUE(status);
    EXPECT_EQ(*status, (proto::BlobStatus{proto::BlobStatus::Complete{16384}}));

    AWAIT(r2, import(*store, big, chunks(16, 20)));
    CO_ASSERT_TRUE(r2);
    co_await wait_idle(*store);
    EXPECT_EQ(file_names(dir / "data"), blob_files(big.hash, {".data", ".otree4", ".sizes4", ".bitfield"}));
    AWAIT(partial, store->blobs().status(big.hash));
    CO_ASSERT_TRUE(partial);
    EXPECT_EQ(*partial, (proto::BlobStatus{proto::BlobStatus::Partial{20480}}));
    close(store);
  });
  // After a restart the small blob is still complete, read from the database alone.
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(bitfield, current(*store, whole.hash));
    CO_ASSERT_TRUE(bitfield);
    EXPECT_EQ(bf(*bitfield), bf(Bitfield::complete(16384)));
    close(store);
  });
}

TEST(FsStoreStorage, AnIdleWorkerWritesTheBitfieldFileAndALoadEmptiesIt) {
  kivo::test::TempDir dir;
  TestBlob blob(20480, 5);
  fs::path bitfield_file = blob_file(dir.path(), blob.hash, ".bitfield");
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r, import(*store, blob, chunks(0, 16)));
    CO_ASSERT_TRUE(r);
    co_await wait_idle(*store);
    EXPECT_EQ(file_hex(bitfield_file), kFirstGroupOf20480);

    // Loaded again by an observer: the file says dirty for as long as a worker holds the blob.
    AWAIT(observed, observe(*store, blob.hash));
    AWAIT(first, observed.recv());
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(bf(*first), bf(Bitfield::make(chunks(0, 16), 20480)));
    EXPECT_EQ(fs::file_size(bitfield_file), 0u);
    observed = mpsc::Receiver<Bitfield>();
    co_await wait_idle(*store);
    EXPECT_EQ(file_hex(bitfield_file), kFirstGroupOf20480);
    close(store);
  });
}

TEST(FsStoreStorage, AMissingOrWrongBitfieldFileIsRebuiltFromDataAndOutboard) {
  TestBlob blob(5 * 16384 + 100, 6);
  ChunkRanges present = chunks(0, 16) | chunks(32, 48);
  struct Row {
    const char* name;
    std::optional<std::vector<uint8_t>> file;  // none: removed
  };
  std::vector<uint8_t> claims_all;
  {
    // A well-formed file that claims every chunk: only a rebuild can be trusted once its digest
    // no longer matches.
    std::vector<uint8_t> payload;
    Bitfield::make(ChunkRanges::all(), blob.size()).serialize(payload);
    claims_all = std::vector<uint8_t>(32, 0);
    claims_all.insert(claims_all.end(), payload.begin(), payload.end());
  }
  const Row rows[] = {
      {"missing", std::nullopt},
      {"empty", std::vector<uint8_t>{}},
      {"too short", std::vector<uint8_t>(31, 7)},
      {"wrong digest", claims_all},
  };
  for (const auto& row : rows) {
    kivo::test::TempDir dir;
    fs::path bitfield_file = blob_file(dir.path(), blob.hash, ".bitfield");
    run([&]() -> asio::awaitable<void> {
      AWAIT(store, open(dir.path()));
      CO_ASSERT_TRUE(store);
      AWAIT(r, import(*store, blob, present));
      CO_ASSERT_TRUE(r);
      close(store);
    });
    ASSERT_FALSE(read_file(bitfield_file).empty()) << row.name;
    if (row.file) write_file(bitfield_file, *row.file);
    else fs::remove(bitfield_file);
    run([&]() -> asio::awaitable<void> {
      AWAIT(store, open(dir.path()));
      CO_ASSERT_TRUE(store);
      AWAIT(observed, observe(*store, blob.hash));
      AWAIT(first, observed.recv());
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(bf(*first), bf(Bitfield::make(present, blob.size()))) << row.name;
      if (row.file) {
        EXPECT_EQ(fs::file_size(bitfield_file), 0u) << row.name << ": emptied while loaded";
      }
      observed = mpsc::Receiver<Bitfield>();
      close(store);
    });
    // Written back when the worker stopped.
    auto saved = read_file(bitfield_file);
    ASSERT_GT(saved.size(), 32u) << row.name;
  }
}

TEST(FsStoreStorage, ImportsOfOneHashShareOneWorkerAndItsState) {
  kivo::test::TempDir dir;
  TestBlob blob(4 * 16384, 7);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // Two imports of one hash at once: the second sees what the first wrote and vice versa.
    AWAIT(a, start_import(*store, blob));
    AWAIT(b, start_import(*store, blob));
    AWAIT(fa, feed(a, blob, chunks(0, 16)));
    AWAIT(fb, feed(b, blob, chunks(16, 48)));
    CO_ASSERT_TRUE(fa && fb);
    AWAIT(rb, finish(b));
    CO_ASSERT_TRUE(rb);
    AWAIT(fa2, feed(a, blob, chunks(48, 64)));
    CO_ASSERT_TRUE(fa2);
    AWAIT(ra, finish(a));
    CO_ASSERT_TRUE(ra);
    AWAIT(bitfield, current(*store, blob.hash));
    CO_ASSERT_TRUE(bitfield);
    EXPECT_EQ(bf(*bitfield), bf(Bitfield::complete(blob.size())));
    AWAIT(status, store->blobs().status(blob.hash));
    CO_ASSERT_TRUE(status);
    EXPECT_EQ(*status, (proto::BlobStatus{proto::BlobStatus::Complete{blob.size()}}));
    co_await wait_idle(*store);
    close(store);
  });
}

TEST(FsStoreStorage, AFullDiskFailsTheWriteAndLaterWritesKeepItsCause) {
  kivo::test::TempDir dir;
  TestBlob blob(3 * 16384, 8);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r, import(*store, blob, chunks(0, 16)));
    CO_ASSERT_TRUE(r);
    close(store);
  });
  // From now on every write into this blob's data file fails as on a full disk.
  fs::path data = blob_file(dir.path(), blob.hash, ".data");
  fs::remove(data);
  fs::create_symlink("/dev/full", data);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(first, start_import(*store, blob));  // keeps the worker, and its poisoned state, alive
    AWAIT(second, start_import(*store, blob));
    AWAIT(f2, feed(second, blob, chunks(16, 32)));
    CO_ASSERT_TRUE(f2);
    AWAIT(failed, finish(second));
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "write batch failed");
    EXPECT_EQ(failed.error().kind(), io::ErrorKind::StorageFull);

    AWAIT(f1, feed(first, blob, chunks(32, 48)));
    CO_ASSERT_TRUE(f1);
    AWAIT(refused, finish(first));
    CO_ASSERT_FALSE(refused);  // a write into a poisoned blob is never reported as stored
    EXPECT_EQ(refused.error().message(), "poisoned storage");
    EXPECT_EQ(refused.error().kind(), io::ErrorKind::StorageFull);
    EXPECT_NE(refused.error().report().find("No space left on device"), std::string::npos)
        << refused.error().report();
    close(store);
  });
}

// ---- a store killed in the middle of its work ----

constexpr const char* kChildEnv = "KIVO_TEST_STORE_CHILD_ROOT";
const TestBlob& crash_blob() {
  static const TestBlob blob(5 * 16384, 9);
  return blob;
}

// Runs only as the child of the test below: writes group 0, lets its worker persist, loads the
// blob again (its bitfield file now says dirty), writes group 2 and then waits to be killed.
TEST(FsStoreCrashChild, WritesAndWaitsToBeKilled) {
  const char* root = std::getenv(kChildEnv);
  if (!root) GTEST_SKIP() << "runs as the child of FsStoreCrash";
  const TestBlob& blob = crash_blob();
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    AWAIT(r1, import(*store, blob, chunks(0, 16)));
    CO_ASSERT_TRUE(r1);
    co_await wait_idle(*store);
    AWAIT(observed, observe(*store, blob.hash));
    AWAIT(first, observed.recv());
    CO_ASSERT_TRUE(first);
    AWAIT(r2, import(*store, blob, chunks(32, 48)));
    CO_ASSERT_TRUE(r2);
    std::printf("\nREADY\n");
    std::fflush(stdout);
    for (;;) ::pause();
  });
}

TEST(FsStoreCrash, AReopenedStoreKeepsEveryVerifiedGroupAndNothingUnverified) {
  kivo::test::TempDir dir;
  const TestBlob& blob = crash_blob();
  fs::path exe = fs::read_symlink("/proc/self/exe");
  {
    kivo::test::Process child(exe, {"--gtest_filter=FsStoreCrashChild.WritesAndWaitsToBeKilled"},
                              {{kChildEnv, dir.path().string()}});
    bool ready = false;
    while (auto line = child.read_line()) {
      if (*line == "READY") {
        ready = true;
        break;
      }
    }
    if (!ready) {
      auto result = child.wait();
      FAIL() << "child ended early:\n" << result.out << result.err;
    }
    // While the child has the folder open, this process may not open it.
    run([&]() -> asio::awaitable<void> {
      auto loading = FsStore::load(dir.path());
      auto second = co_await std::move(loading);
      CO_ASSERT_FALSE(second);
      const auto* io = second.error().find<io::Error>();
      CO_ASSERT_TRUE(io != nullptr);
      EXPECT_EQ(io->kind(), io::ErrorKind::ResourceBusy);
      EXPECT_NE(io->message().find("another process"), std::string::npos) << io->message();
    });
    child.signal(SIGKILL);
    auto result = child.wait();
    EXPECT_EQ(result.status, 128 + SIGKILL);
  }
  fs::path bitfield_file = blob_file(dir.path(), blob.hash, ".bitfield");
  EXPECT_EQ(fs::file_size(bitfield_file), 0u) << "killed while the blob was loaded: dirty";
  // Bytes that never verified (as a torn write would leave them) in group 3.
  {
    auto data = read_file(blob_file(dir.path(), blob.hash, ".data"));
    data.resize(4 * 16384, 0x5A);
    write_file(blob_file(dir.path(), blob.hash, ".data"), data);
  }
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(bitfield, current(*store, blob.hash));
    CO_ASSERT_TRUE(bitfield);
    EXPECT_EQ(bf(*bitfield), bf(Bitfield::make(chunks(0, 16) | chunks(32, 48), blob.size())));
    AWAIT(status, store->blobs().status(blob.hash));
    CO_ASSERT_TRUE(status);
    EXPECT_EQ(*status, (proto::BlobStatus{proto::BlobStatus::Partial{std::nullopt}}));
    // The rest can still arrive and completes the blob.
    AWAIT(r, import(*store, blob, chunks(16, 32) | chunks(48, 80)));
    CO_ASSERT_TRUE(r);
    AWAIT(done, current(*store, blob.hash));
    CO_ASSERT_TRUE(done);
    EXPECT_EQ(bf(*done), bf(Bitfield::complete(blob.size())));
    close(store);
  });
}

}  // namespace
