// Import of files up to the finished entry: the progress sequences at the inline and copy-piece
// boundaries in both modes, the source each case produces, the path checks (also the mended
// refusal of FIFOs and devices behind links, which used to hang or read forever), the requester
// going away, the command loop's immediate import of small files, and the task handing its
// entry to the command loop.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "blobs/src/store/fs/import/import_path.hpp"
#include "blobs/src/store/fs/util/reflink_copy.hpp"
#include "tests/blobs/import_fixture.hpp"

namespace kivo::blobs::test {
namespace {

using store::fs::File;
using namespace store::fs::import;

// Drives the import of a path up to its finished entry and compares the entry and the order of the
// progress texts with what the file size and the mode call for. Three ways in are covered:
// import_path_impl run to its end by block_on, import_small_file_now, which finishes on the spot
// or declines, and import_path, which passes its entry on through the internal channel. Without a
// reader running beside the import, the progress channel needs room for all its items.
struct Imported {
  io::Result<ImportEntry> entry;
  std::vector<std::string> items;
};

// Drains only after the import has ended. 4096 slots are ample: copying 1048577 bytes sends at
// most TotalSize, two Copying, Copied and 65 Hashing, 69 items. With too few slots Hashing items
// would be lost, or Copied would wait for room that nobody makes.
Imported import(const StoreDir& store, fs::path path, proto::ImportMode mode, size_t capacity = 4096) {
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(capacity);
  proto::ImportPathRequest req{std::move(path), mode, BlobFormat::Raw, Scope{}};
  auto entry = block_on(import_path_impl(req, tx, *store.options));
  return Imported{std::move(entry), drain(rx)};
}

// Whether the file system of the store folder clones files (then copy mode sends no Copying).
bool clones(const StoreDir& store) {
  fs::path a = store.write_file("probe", Bytes::copy_from("x"));
  auto file = File::open_read(a);
  bool ok = file && store::fs::reflink(*file, store.dir.path() / "probe-clone").has_value();
  // A clone onto an existing target is refused, so a probe left behind would make a second call on
  // the same store answer no. Removing a name that was never made is no error.
  fs::remove(store.dir.path() / "probe-clone");
  return ok;
}

class ImportPathSizes : public ::testing::TestWithParam<std::tuple<uint64_t, proto::ImportMode>> {};

TEST_P(ImportPathSizes, ProgressAndSource) {
  auto [size, mode] = GetParam();
  StoreDir store;
  TestBlob blob(size, size + 1);
  fs::path path = store.write_file("file", blob.data);
  auto got = import(store, path, mode);
  ASSERT_TRUE(got.entry) << got.entry.error().report();
  EXPECT_EQ(got.entry->hash, blob.hash);
  EXPECT_EQ(got.entry->source.size(), size);

  std::vector<std::string> expected{fmt::format("TotalSize({})", size)};
  const auto& source = got.entry->source.value();
  // Up to the inline limit the mode makes no difference: the content is held in memory and Copied
  // comes without any Copying.
  if (size <= 16384) {
    expected.push_back("Copied");
    ASSERT_TRUE(std::holds_alternative<MemorySource>(source));
    EXPECT_EQ(std::get<MemorySource>(source).data, blob.data);
  } else if (mode == proto::ImportMode::TryReference) {
    ASSERT_TRUE(std::holds_alternative<ExternalSource>(source));
    EXPECT_EQ(std::get<ExternalSource>(source).path, path);
    // Reference mode sends neither Copying nor Copied. The outboard adds no temporary file either:
    // the largest size here has 65 groups, so 4096 bytes, kept in memory.
    EXPECT_TRUE(store.temp_files().empty());
  } else {
    // One Copying per 1 MiB piece, carrying the offset where it starts: 1048576 bytes give
    // Copying(0) alone, 1048577 give Copying(0) and Copying(1048576).
    if (!clones(store))
      for (uint64_t offset = 0; offset < size; offset += 1048576) expected.push_back(fmt::format("Copying({})", offset));
    expected.push_back("Copied");
    ASSERT_TRUE(std::holds_alternative<TempFileSource>(source));
    const auto& temp = std::get<TempFileSource>(source);
    EXPECT_EQ(temp.path.parent_path(), store.options->path.temp_dir);
    EXPECT_EQ(read_file(temp.path), blob.data.to_vector());
    // The completion makes the copy durable through this descriptor.
    EXPECT_TRUE(temp.file.sync_all());
  }
  EXPECT_EQ(got.items, concat(expected, hashing_items(size)));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, ImportPathSizes,
                         ::testing::Combine(::testing::Values(0, 16384, 16385, 1048576, 1048577),
                                            ::testing::Values(proto::ImportMode::Copy,
                                                              proto::ImportMode::TryReference)));

TEST(ImportPath, PathChecks) {
  StoreDir store;
  fs::create_directory(store.dir / "folder");
  fs::path fifo = store.dir / "fifo";
  // Nothing ever opens this FIFO for writing, so an import that opened it for a plain blocking
  // read would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, store.dir / "to-fifo");
  fs::create_symlink("/dev/zero", store.dir / "to-zero");
  fs::create_symlink(store.dir / "folder", store.dir / "to-folder");
  fs::create_symlink(store.dir / "missing", store.dir / "dangling");
  struct Row {
    fs::path path;
    io::ErrorKind kind;
    std::string text;
  };
  // An empty text leaves the message unchecked. The relative path does not exist either, so its
  // message shows that the absolute check comes first. A missing name is InvalidInput, being
  // neither file nor link, while a dangling link passes that check and ends as NotFound once
  // followed.
  std::vector<Row> rows{
      {"relative/file", io::ErrorKind::InvalidInput, "path must be absolute"},
      {store.dir / "folder", io::ErrorKind::InvalidInput, "path is not a file or symlink"},
      {store.dir / "missing", io::ErrorKind::InvalidInput, "path is not a file or symlink"},
      {fifo, io::ErrorKind::InvalidInput, "path is not a file or symlink"},
      {"/dev/zero", io::ErrorKind::InvalidInput, "path is not a file or symlink"},
      // Through links: refused before opening, instead of waiting for a writer or reading forever.
      {store.dir / "to-fifo", io::ErrorKind::InvalidInput, "path is not a file or symlink"},
      {store.dir / "to-zero", io::ErrorKind::InvalidInput, "path is not a file or symlink"},
      {store.dir / "to-folder", io::ErrorKind::InvalidInput, "path is not a file or symlink"},
      {store.dir / "dangling", io::ErrorKind::NotFound, ""},
  };
  for (const auto& row : rows) {
    for (auto mode : {proto::ImportMode::Copy, proto::ImportMode::TryReference}) {
      auto got = import(store, row.path, mode);
      ASSERT_FALSE(got.entry) << row.path;
      EXPECT_EQ(got.entry.error().kind(), row.kind) << row.path;
      if (!row.text.empty()) {
        EXPECT_EQ(got.entry.error().message(), row.text) << row.path;
      }
      EXPECT_TRUE(got.items.empty()) << row.path;
    }
  }
  EXPECT_TRUE(store.temp_files().empty());
}

TEST(ImportPath, SymlinkToFileIsImported) {
  StoreDir store;
  // Over the inline limit, so the entry refers to a path instead of holding the bytes; that path
  // is the link as given, not its target.
  TestBlob blob(50000);
  fs::path target = store.write_file("target", blob.data);
  fs::create_symlink(target, store.dir / "link");
  auto got = import(store, store.dir / "link", proto::ImportMode::TryReference);
  ASSERT_TRUE(got.entry);
  EXPECT_EQ(got.entry->hash, blob.hash);
  EXPECT_EQ(std::get<ExternalSource>(got.entry->source.value()).path, store.dir / "link");
}

TEST(ImportPath, RequesterGoneFailsAtTheFirstSend) {
  StoreDir store;
  // 3 MiB is past the inline limit, so copy mode would put a file into the temp folder if it got
  // that far. With a small file the last check would prove nothing.
  fs::path path = store.write_file("file", TestBlob(3 << 20).data);
  for (auto mode : {proto::ImportMode::Copy, proto::ImportMode::TryReference}) {
    mpsc::Sender<proto::AddProgressItem> tx;
    {
      auto [t, rx] = mpsc::channel<proto::AddProgressItem>(4);
      tx = std::move(t);
    }
    proto::ImportPathRequest req{path, mode, BlobFormat::Raw, Scope{}};
    auto entry = block_on(import_path_impl(req, tx, *store.options));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind(), io::ErrorKind::BrokenPipe);
  }
  // Nothing was copied: the import stopped before the copy.
  EXPECT_TRUE(store.temp_files().empty());
}

TEST(ImportPath, SlowReaderLosesOnlyOfferedItems) {
  StoreDir store;
  TestBlob blob(3 << 20);
  fs::path path = store.write_file("file", blob.data);
  // Room for TotalSize and three more: Copying and Hashing offers beyond that are dropped, Copied
  // waits for room and gets it.
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(4);
  proto::ImportPathRequest req{path, proto::ImportMode::Copy, BlobFormat::Raw, Scope{}};
  std::vector<std::string> items;
  // The closure is a temporary that lives until block_on returns; the coroutine needs it that
  // long, as it reaches its captures through it.
  auto entry = block_on([&]() -> asio::awaitable<io::Result<ImportEntry>> {
    auto reader = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto next = rx.recv();
        auto item = co_await std::move(next);
        if (!item) co_return;
        items.push_back(item_text(*item));
        // Stops reading here, so Hashing items offered later can fill the channel and be dropped
        // without holding up the import.
        if (items.back() == "Copied") co_return;
      }
    };
    auto ex = co_await asio::this_coro::executor;
    auto reading = spawn(ex, reader());
    auto run = import_path_impl(req, tx, *store.options);
    auto result = co_await std::move(run);
    // The reader uses a closure in this coroutine's frame and fills items, so it has to end before
    // the frame goes and the checks run.
    auto joined = reading.join();
    static_cast<void>(co_await std::move(joined));
    co_return result;
  }());
  ASSERT_TRUE(entry) << entry.error().report();
  EXPECT_EQ(entry->hash, blob.hash);
  // Which Copying items get through depends on timing and on whether the file was cloned, so only
  // the two ends are fixed.
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.front(), "TotalSize(3145728)");
  EXPECT_EQ(items.back(), "Copied");
}

// The command loop's immediate import of a small file gives what the task gives (entry and
// items), and leaves everything else to the task without sending a thing.
TEST(ImportPath, SmallFileNowOrLeftToTheTask) {
  StoreDir store;
  fs::path fifo = store.dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string name;
    uint64_t size;  // of the file written; none for the FIFO and the relative path
    size_t capacity;
    bool now;
  };
  // A small file sends TotalSize, Copied and Hashing(0). A channel of four slots is accepted,
  // while one of exactly three is refused and the file left to the task.
  std::vector<Row> rows{
      {"empty", 0, 4, true},
      {"one byte", 1, 4, true},
      {"inline limit", 16384, 4, true},
      {"past the limit", 16385, 4, false},
      {"no room for all items", 100, 3, false},
      {"fifo", 0, 4, false},
      {"relative", 0, 4, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path path = row.name == "fifo" ? fifo : row.name == "relative" ? fs::path("relative/file") : fs::path();
    TestBlob blob(row.size, row.size + 7);
    // Named after its size, so the rows that write a file do not overwrite each other's.
    if (path.empty()) path = store.write_file("file-" + std::to_string(row.size), blob.data);
    auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(row.capacity);
    proto::ImportPathRequest req{path, proto::ImportMode::TryReference, BlobFormat::Raw, Scope{}};
    // Two layers: the outer one tells whether the import was done here, the inner result how it
    // ended.
    auto now = import_small_file_now(req, tx, *store.options);
    if (!row.now) {
      EXPECT_FALSE(now);
      // The task begins with TotalSize itself, so an item sent before declining would reach the
      // requester twice.
      EXPECT_TRUE(drain(rx).empty());
      continue;
    }
    ASSERT_TRUE(now);
    ASSERT_TRUE(*now) << now->error().report();
    auto by_task = import(store, path, proto::ImportMode::TryReference);
    ASSERT_TRUE(by_task.entry);
    EXPECT_EQ((*now)->hash, blob.hash);
    EXPECT_EQ((*now)->hash, by_task.entry->hash);
    EXPECT_EQ(std::get<MemorySource>((*now)->source.value()).data, blob.data);
    EXPECT_EQ(drain(rx), by_task.items);
  }
  EXPECT_TRUE(store.temp_files().empty());
}

TEST(ImportPath, SmallFileNowForARequesterGone) {
  StoreDir store;
  fs::path path = store.write_file("file", TestBlob(100).data);
  mpsc::Sender<proto::AddProgressItem> tx;
  {
    auto [t, rx] = mpsc::channel<proto::AddProgressItem>(4);
    tx = std::move(t);
  }
  proto::ImportPathRequest req{path, proto::ImportMode::TryReference, BlobFormat::Raw, Scope{}};
  auto now = import_small_file_now(req, tx, *store.options);
  // The outer layer is set: a closed channel is a final answer with an error, not a case left to
  // the task.
  ASSERT_TRUE(now);
  ASSERT_FALSE(*now);
  EXPECT_EQ(now->error().kind(), io::ErrorKind::BrokenPipe);
}

TEST(ImportPath, TaskHandsTheEntryToTheLoopOrFails) {
  StoreDir store;
  TestBlob blob(20000);
  fs::path path = store.write_file("file", blob.data);
  auto [internal_tx, internal_rx] = mpsc::channel<store::fs::InternalCommand>(4);
  auto ctx = import_context(store.options, internal_tx);

  // Shared by both requests below: at most five items of the 20000-byte import and one Failed,
  // which fit without a reader.
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(64);
  proto::Msg<proto::ImportPathRequest> ok{proto::ImportPathRequest{path, proto::ImportMode::Copy, BlobFormat::HashSeq, Scope{3}}, tx, {}, {}};
  block_on(import_path(std::move(ok), ctx));
  auto cmd = internal_rx.try_recv();
  ASSERT_TRUE(cmd);
  auto& finish = std::get<store::fs::FinishImport>(*cmd);
  EXPECT_EQ(finish.entry.hash, blob.hash);
  EXPECT_EQ(finish.entry.format, BlobFormat::HashSeq);
  EXPECT_EQ(finish.entry.scope, Scope{3});
  // The progress sender travels with the entry, so whoever takes the command can go on reporting
  // to the same requester.
  EXPECT_TRUE(finish.tx.same_channel(tx));

  proto::Msg<proto::ImportPathRequest> bad{proto::ImportPathRequest{"relative", proto::ImportMode::Copy, BlobFormat::Raw, Scope{}}, tx, {}, {}};
  block_on(import_path(std::move(bad), ctx));
  // A failed import puts nothing on the internal channel; its error goes to the requester as a
  // progress item. The first import's items are still queued ahead of it, so only the last one is
  // compared.
  EXPECT_FALSE(internal_rx.try_recv());
  auto items = drain(rx);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), "Failed(path must be absolute)");
}

}  // namespace
}  // namespace kivo::blobs::test
