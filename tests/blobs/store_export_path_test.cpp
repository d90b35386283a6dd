// Export of blobs to paths through a real store: the error texts, the item sequences, what each
// mode does with inline, owned and external data (a move on one file system, a copy across two),
// and the mended faults: a target that is the blob's own file is refused before anything is
// written, and a move whose database update fails is moved back.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async/task.hpp"
#include "blobs/src/store/fs/export_path.hpp"
#include "tests/blobs/store_io_fixture.hpp"

namespace kivo::blobs::test {
namespace {

using proto::ExportMode;

// Awaits `expr` in a statement of its own and leaves the coroutine when it is false.
#define CO_REQUIRE(expr)   \
  do {                     \
    AWAIT(ok_, expr);      \
    CO_ASSERT_TRUE(ok_);   \
  } while (0)

// Paths with the same st_dev lie on one file system, where a rename can move a file; across two it
// cannot. The caller passes paths that exist: a folder it has just checked and the temporary one.
dev_t device_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_dev;
}

// A store below a temporary folder, with one blob imported from a file.
struct Exporting {
  // Declared first, so it is destroyed last: the destructor closes the store before the folder
  // under it goes. `root` is built from it and must follow it.
  kivo::test::TempDir dir{"kivo-export"};
  fs::path root = dir / "store";
  // Empty until `start` has succeeded. The helpers below dereference it unchecked, so a test
  // awaits `start` under CO_REQUIRE before it uses them.
  std::optional<store::fs::FsStore> store;

  // Where the store keeps a blob's bytes when it owns them as a file. Tests look here to tell a
  // move from a copy; an inline blob has no such file.
  fs::path data_path(const Hash& h) const { return root / "data" / (h.to_hex() + ".data"); }

  asio::awaitable<bool> start() {
    AWAIT(opened, open(root));
    store = std::move(opened);
    co_return store.has_value();
  }
  // Imports `blob` from a file named `name` in the test folder.
  asio::awaitable<bool> add(const TestBlob& blob, proto::ImportMode mode, std::string name = "source") {
    // The source stays in the test folder, and after a TryReference import it holds the blob's
    // data. A test that adds two blobs must name them differently, or the second would overwrite
    // the first one's file.
    fs::path file = dir / name;
    write_file(file, blob.data.span());
    AWAIT(added, add_path(*store, file, mode));
    co_return added.last() == "Finished";
  }
  asio::awaitable<std::vector<std::string>> exp(const Hash& h, ExportMode mode, fs::path target) {
    AWAIT(items, export_items(*store, h, mode, std::move(target)));
    co_return items;
  }
  // False for a failed read as well as for wrong bytes, so a test can also use it to show that a
  // blob has lost its data.
  asio::awaitable<bool> reads(const TestBlob& blob) {
    AWAIT(bytes, get_bytes(*store, blob.hash));
    co_return bytes && *bytes == blob.data;
  }
  // The first store is closed before the same root is opened again, so later reads depend on what
  // reached the disk and not on state kept in memory.
  asio::awaitable<bool> reopen() {
    close(store);
    AWAIT(opened, open(root));
    store = std::move(opened);
    co_return store.has_value();
  }
  ~Exporting() {
    // A test may skip or end before a store is open, and a failed reopen leaves none.
    if (store) close(store);
  }
};

std::vector<uint8_t> vec(const Bytes& b) { return std::vector<uint8_t>(b.begin(), b.end()); }

TEST(StoreExportPath, ErrorTexts) {
  Exporting t;
  TestBlob partial(100000, 1);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    // The store does not hold this blob yet, so getting the path error instead of "no entry found"
    // shows that the path is checked before the blob is looked up.
    AWAIT(relative, t.exp(partial.hash, ExportMode::Copy, "out/file"));
    EXPECT_EQ(relative, std::vector<std::string>{"Failed(path is not absolute)"});
    EXPECT_FALSE(fs::exists("out"));

    AWAIT(missing, t.exp(partial.hash, ExportMode::Copy, t.dir / "made" / "file"));
    EXPECT_EQ(missing, std::vector<std::string>{"Failed(no entry found)"});
    EXPECT_TRUE(fs::is_directory(t.dir / "made")) << "the parent folders come first";
    EXPECT_FALSE(fs::exists(t.dir / "made" / "file"));

    // Chunks 0 to 15 are the first 16384 of 100000 bytes, so the store now knows the blob but
    // lacks most of it. Both modes must refuse it.
    AWAIT(half, import(*t.store, partial, chunks(0, 16)));
    CO_ASSERT_TRUE(half);
    for (ExportMode mode : {ExportMode::Copy, ExportMode::TryReference}) {
      AWAIT(items, t.exp(partial.hash, mode, t.dir / "partial"));
      EXPECT_EQ(items, std::vector<std::string>{"Failed(cannot export partial entry)"});
    }
  });
}

TEST(StoreExportPath, EmptyAndInlineBlobsAreWrittenFromMemory) {
  Exporting t;
  TestBlob empty(0), small(100, 2);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    // Nothing has been imported at this point: the store exports the empty blob without ever
    // having been given it.
    AWAIT(items, t.exp(empty.hash, ExportMode::TryReference, t.dir / "empty"));
    EXPECT_EQ(items, (std::vector<std::string>{"TotalSize(0)", "Finished"}));
    EXPECT_EQ(fs::file_size(t.dir / "empty"), 0u);

    CO_REQUIRE(t.add(small, proto::ImportMode::Copy));
    for (ExportMode mode : {ExportMode::Copy, ExportMode::TryReference}) {
      fs::path target = t.dir / (mode == ExportMode::Copy ? "copy" : "ref");
      // The old content is longer than the blob. If the export wrote 100 bytes without truncating,
      // 4900 old bytes would remain and the comparison below would fail.
      write_file(target, std::vector<uint8_t>(5000, 1));  // overwritten
      AWAIT(got, t.exp(small.hash, mode, target));
      EXPECT_EQ(got, (std::vector<std::string>{"TotalSize(100)", "Finished"}));
      EXPECT_EQ(read_file(target), vec(small.data));
    }
    // No data file exists for the small blob, so TryReference had nothing to move and wrote the
    // bytes just as Copy did.
    EXPECT_EQ(file_names(t.root / "data"), std::vector<std::string>{});
    CO_REQUIRE(t.reads(small));
  });
}

TEST(StoreExportPath, CopyOfAnOwnedBlobLeavesTheStoreAsItWas) {
  Exporting t;
  TestBlob blob(5 << 19, 3);  // 2.5 MiB
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    CO_REQUIRE(t.add(blob, proto::ImportMode::Copy));
    fs::path target = t.dir / "out" / "copy";
    AWAIT(items, t.exp(blob.hash, ExportMode::Copy, target));
    EXPECT_EQ(steps(items), (std::vector<std::string>{"TotalSize(2621440)", "Finished"}));
    // 2621440 bytes are two and a half steps of 1048576, hence at most three offsets. Progress
    // items may be missing, so the check asks only that those received appear in this order.
    EXPECT_TRUE(is_subsequence(only(items, "Copying"), {"Copying(0)", "Copying(1048576)", "Copying(2097152)"}));
    EXPECT_EQ(read_file(target), vec(blob.data));
    EXPECT_EQ(read_file(t.data_path(blob.hash)), vec(blob.data));
    CO_REQUIRE(t.reopen());
    CO_REQUIRE(t.reads(blob));
  });
}

TEST(StoreExportPath, TryReferenceMovesTheOwnedFileOnOneFileSystem) {
  Exporting t;
  TestBlob blob(100000, 4);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    CO_REQUIRE(t.add(blob, proto::ImportMode::Copy));
    fs::path target = t.dir / "moved";
    AWAIT(items, t.exp(blob.hash, ExportMode::TryReference, target));
    EXPECT_EQ(items, (std::vector<std::string>{"TotalSize(100000)", "Finished"})) << "a rename copies nothing";
    EXPECT_FALSE(fs::exists(t.data_path(blob.hash)));
    EXPECT_EQ(read_file(target), vec(blob.data));
    // The store's own file is gone by now, yet the open store must still serve the blob. The
    // reopening that follows then shows that this did not rest on a handle or a path held in
    // memory.
    CO_REQUIRE(t.reads(blob));
    CO_REQUIRE(t.reopen());
    {
      // AWAIT declares the name it is given, so each `ok` needs a block of its own.
      AWAIT(ok, t.reads(blob));
      EXPECT_TRUE(ok) << "the database names the target";
    }
    // With the target deleted, a read could succeed only if the store had kept a second copy or
    // location.
    fs::remove(target);
    CO_REQUIRE(t.reopen());
    {
      AWAIT(ok, t.reads(blob));
      EXPECT_FALSE(ok) << "and only the target";
    }
  });
}

TEST(StoreExportPath, TryReferenceCopiesAcrossFileSystems) {
  Exporting t;
  // On a single file system the export would be a rename, which the test above covers. The folder
  // is checked first because device_of needs an existing path.
  if (!fs::is_directory("/dev/shm") || device_of("/dev/shm") == device_of(t.dir.path()))
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  kivo::test::TempDir shm_dir("/dev/shm/kivo-export");
  TestBlob blob(100000, 5);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    CO_REQUIRE(t.add(blob, proto::ImportMode::Copy));
    fs::path target = shm_dir / "copied";
    AWAIT(items, t.exp(blob.hash, ExportMode::TryReference, target));
    // Unlike a rename, a copy may report progress, so only the items other than Copying are
    // compared.
    EXPECT_EQ(steps(items), (std::vector<std::string>{"TotalSize(100000)", "Finished"}));
    EXPECT_EQ(read_file(target), vec(blob.data));
    EXPECT_TRUE(fs::exists(t.data_path(blob.hash))) << "the store's file stays";
    // The store's file would satisfy the read by itself. Once it is removed, only a recorded
    // target can supply the bytes.
    fs::remove(t.data_path(blob.hash));
    CO_REQUIRE(t.reopen());
    {
      AWAIT(ok, t.reads(blob));
      EXPECT_TRUE(ok) << "the database names the target";
    }
  });
}

TEST(StoreExportPath, TryReferenceOfExternalDataAddsTheTarget) {
  Exporting t;
  TestBlob blob(100000, 6);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    CO_REQUIRE(t.add(blob, proto::ImportMode::TryReference));
    fs::path target = t.dir / "second";
    // The store refers to "source" but does not own it, so even on one file system the data is
    // copied and the original stays in place.
    AWAIT(items, t.exp(blob.hash, ExportMode::TryReference, target));
    EXPECT_EQ(steps(items), (std::vector<std::string>{"TotalSize(100000)", "Finished"}));
    EXPECT_EQ(read_file(target), vec(blob.data));
    EXPECT_EQ(read_file(t.dir / "source"), vec(blob.data));
    // Locations are kept in path order, so "second" is now the first one: with the original gone
    // the blob reads from the target, which the database must therefore name.
    fs::remove(t.dir / "source");
    CO_REQUIRE(t.reopen());
    CO_REQUIRE(t.reads(blob));
  });
}

// Mended: copying onto the blob's own file truncated the source before reading it.
TEST(StoreExportPath, RefusesTheBlobsOwnFileAsTarget) {
  Exporting t;
  TestBlob owned(100000, 7), external(100000, 8);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    CO_REQUIRE(t.add(owned, proto::ImportMode::Copy, "owned-source"));
    CO_REQUIRE(t.add(external, proto::ImportMode::TryReference, "external-source"));
    fs::path link = t.dir / "hard-link";
    // The link is a different path to the same file, so comparing path texts would not reveal it.
    // The refusal has to rest on the identity of the file.
    fs::create_hard_link(t.data_path(owned.hash), link);
    struct Row {
      const TestBlob& blob;
      fs::path target;
    };
    // Three targets in two modes give six exports. The target's bytes are checked after each one,
    // since a truncated file would spoil the rows that follow.
    for (const Row& row : {Row{owned, t.data_path(owned.hash)}, Row{owned, link},
                           Row{external, t.dir / "external-source"}}) {
      for (ExportMode mode : {ExportMode::Copy, ExportMode::TryReference}) {
        AWAIT(items, t.exp(row.blob.hash, mode, row.target));
        EXPECT_EQ(items, std::vector<std::string>{"Failed(target is a location of the blob's data)"})
            << row.target << " " << static_cast<int>(mode);
        EXPECT_EQ(read_file(row.target), vec(row.blob.data)) << row.target;
      }
    }
    // Reading after a restart shows that no refused export changed the recorded locations either.
    CO_REQUIRE(t.reopen());
    CO_REQUIRE(t.reads(owned));
    CO_REQUIRE(t.reads(external));
  });
}

// Mended: a failed database update after the move left the database naming a file that had gone.
TEST(StoreExportPath, AFailedRecordMovesTheFileBack) {
  kivo::test::TempDir dir;
  fs::path owned = dir / "owned";
  fs::path target = dir / "target";
  std::vector<uint8_t> data = seeded_bytes(3000, 9);
  write_file(owned, data);
  run([&]() -> asio::awaitable<void> {
    bool recorded = false;
    // Stands in for the database update. It notes that it was called and then fails, which lets
    // the test reach this path without a store.
    store::fs::RecordMove fail = [&]() -> asio::awaitable<io::Result<void>> {
      recorded = true;
      co_return io::fail(io::ErrorKind::Other, "send update");
    };
    AWAIT(r, store::fs::move_and_record(owned, target, data.size(), {}, fail));
    CO_ASSERT_FALSE(r);
    // Without this check, a file still at its old place could mean that the move never got as far
    // as recording.
    EXPECT_TRUE(recorded);
    EXPECT_EQ(r.error().report(), "send update");
    EXPECT_EQ(read_file(owned), data) << "moved back";
    EXPECT_FALSE(fs::exists(target));

    // This second run uses the same two paths, so it also needs the first to have restored `owned`
    // and freed `target`.
    store::fs::RecordMove ok = []() -> asio::awaitable<io::Result<void>> { co_return io::Result<void>(); };
    AWAIT(moved, store::fs::move_and_record(owned, target, data.size(), {}, ok));
    CO_ASSERT_TRUE(moved);
    EXPECT_FALSE(fs::exists(owned));
    EXPECT_EQ(read_file(target), data);
  });
}

TEST(StoreExportPath, FinishReturnsTheSizeOrTheStoresError) {
  Exporting t;
  TestBlob blob(5000, 10);
  run([&]() -> asio::awaitable<void> {
    CO_REQUIRE(t.start());
    CO_REQUIRE(t.add(blob, proto::ImportMode::Copy));
    proto::ExportPathRequest req{blob.hash, ExportMode::Copy, t.dir / "out"};
    AWAIT(size, t.store->blobs().export_with_opts(std::move(req)).finish());
    CO_ASSERT_TRUE(size);
    EXPECT_EQ(*size, 5000u);
    // This hash was never imported, so `finish` has to pass on the failure that the store sends as
    // an item.
    proto::ExportPathRequest bad{Hash::make("nothing"), ExportMode::Copy, t.dir / "none"};
    AWAIT(failed, t.store->blobs().export_with_opts(std::move(bad)).finish());
    CO_ASSERT_FALSE(failed);
    CO_ASSERT_TRUE(failed.error().api_error());
    EXPECT_NE(failed.error().report().find("no entry found"), std::string::npos) << failed.error().report();
  });
}

// `finish` against a fake store that answers with the given items and closes the stream.
TEST(StoreExportPath, FinishNeedsASizeAndTheEnd) {
  using Items = std::vector<proto::ExportProgressItem>;
  // `items` is a function so that each run gets fresh items to move into the server. An empty
  // `size` means that `finish` must fail.
  struct Row {
    const char* name;
    std::function<Items()> items;
    std::optional<uint64_t> size;
  };
  std::vector<Row> rows{
      {"size copying finished", [] { return Items{proto::export_progress::TotalSize{5000}, proto::export_progress::Copying{0}, proto::export_progress::Finished{}}; }, 5000},
      {"finished alone", [] { return Items{proto::export_progress::Finished{}}; }, std::nullopt},
      {"ends after the size", [] { return Items{proto::export_progress::TotalSize{5000}}; }, std::nullopt},
  };
  for (const auto& row : rows) {
    auto [tx, rx] = mpsc::channel<proto::Command>(4);
    api::Store store{api::StoreClient(std::move(tx))};
    run([&]() -> asio::awaitable<void> {
      // The receiver and the items are parameters taken by value, so they live in the coroutine's
      // own frame. When it returns, the command and its sender are destroyed, and that closes the
      // stream for `finish`.
      auto serve = [](mpsc::Receiver<proto::Command> rx, Items items) -> asio::awaitable<void> {
        auto next = rx.recv();
        auto cmd = co_await std::move(next);
        if (!cmd) co_return;
        auto& msg = std::get<proto::Msg<proto::ExportPathRequest>>(*cmd);
        for (auto& item : items) static_cast<void>(msg.tx.try_send(std::move(item)));
      };
      Executor ex = co_await asio::this_coro::executor;
      // The server has to be running before `finish` is awaited, because `finish` waits for its
      // answers.
      JoinHandle<void> serving = spawn(ex, serve(std::move(rx), row.items()));
      // The fake server reads neither the hash nor the path, so nothing is written to this target.
      proto::ExportPathRequest req{Hash::make("x"), ExportMode::Copy, "/nowhere"};
      AWAIT(got, store.blobs().export_with_opts(std::move(req)).finish());
      AWAIT(served, serving.join());
      if (row.size) {
        EXPECT_TRUE(got && *got == *row.size) << row.name;
      } else {
        CO_ASSERT_FALSE(got);
        // Finished without a size and a size without Finished give the same error: neither may
        // pass as a completed export.
        EXPECT_NE(got.error().report().find("unexpected end of stream"), std::string::npos) << row.name;
      }
    });
  }
}

}  // namespace
}  // namespace kivo::blobs::test
