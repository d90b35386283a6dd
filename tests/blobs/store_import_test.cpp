// Imports through a real store, from the client's call to the recorded entry: the progress
// sequences at the inline and copy-piece boundaries, where the data ends up (database, data
// folder, the user's file), the temporary folder left empty, what survives a reopen, and the
// completion's mended faults (a failed move is a failed import unless the blob is already
// complete; a FIFO or device behind a link is refused instead of hanging or reading forever).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async/sleep.hpp"
#include "base/async/task.hpp"
#include "blobs/src/store/util/file.hpp"
#include "tests/blobs/store_io_fixture.hpp"

namespace kivo::blobs::test {
namespace {

// The items never skipped, in order, for an import of `size` bytes.
std::vector<std::string> expected_steps(uint64_t size, proto::ImportMode mode) {
  std::vector<std::string> out{fmt::format("TotalSize({})", size)};
  if (size <= 16384 || mode == proto::ImportMode::Copy) out.push_back("Copied");
  out.push_back("Finished");
  return out;
}

std::vector<std::string> copying_items(uint64_t size) {
  std::vector<std::string> out;
  for (uint64_t offset = 0; offset < size; offset += 1 << 20) out.push_back(fmt::format("Copying({})", offset));
  return out;
}

class StoreImportPath : public ::testing::TestWithParam<std::tuple<uint64_t, proto::ImportMode>> {};

TEST_P(StoreImportPath, RecordsTheBlobAndLeavesNoTemporaryFile) {
  auto [size, mode] = GetParam();
  kivo::test::TempDir dir;
  TestBlob blob(size, size + 7);
  fs::path file = dir / "file";
  write_file(file, blob.data.span());
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    AWAIT(added, add_path(*store, file, mode));
    EXPECT_EQ(steps(added.items), expected_steps(size, mode));
    EXPECT_TRUE(is_subsequence(only(added.items, "Hashing"), hashing_items(size)));
    EXPECT_TRUE(is_subsequence(only(added.items, "Copying"), copying_items(size)));
    CO_ASSERT_TRUE(added.tag);
    EXPECT_EQ(added.tag->hash(), blob.hash);
    EXPECT_EQ(file_names(root / "temp"), std::vector<std::string>{});
    std::vector<std::string> data_files = file_names(root / "data");
    bool owned = size > 16384 && mode == proto::ImportMode::Copy;
    EXPECT_EQ(data_files, owned ? std::vector<std::string>{blob.hash.to_hex() + ".data"} : std::vector<std::string>{});
    AWAIT(bytes, get_bytes(*store, blob.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, blob.data);
    if (size > 0) {
      AWAIT(st, status(*store, blob.hash));
      EXPECT_TRUE(is_complete(st, size));
    }
    added.tag.reset();
    close(store);

    AWAIT(reopened, open(root));
    store = std::move(reopened);
    CO_ASSERT_TRUE(store);
    AWAIT(again, get_bytes(*store, blob.hash));
    CO_ASSERT_TRUE(again);
    EXPECT_EQ(*again, blob.data) << "the entry survives a reopen";
    EXPECT_EQ(read_file(file), std::vector<uint8_t>(blob.data.begin(), blob.data.end())) << "the user's file is untouched";
    close(store);
  });
}

INSTANTIATE_TEST_SUITE_P(Sizes, StoreImportPath,
                         ::testing::Combine(::testing::Values(0, 16384, 16385, 1048576, 1048577),
                                            ::testing::Values(proto::ImportMode::Copy, proto::ImportMode::TryReference)));

TEST(StoreImport, BytesAtTheInlineBoundary) {
  kivo::test::TempDir dir;
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    for (uint64_t size : {0u, 100u, 16384u, 16385u, 4210689u}) {
      TestBlob blob(size, size);
      AWAIT(added, add_bytes(*store, blob.data));
      std::vector<std::string> want{fmt::format("TotalSize({})", size), "Copied", "Finished"};
      EXPECT_EQ(steps(added.items), want) << size;
      CO_ASSERT_TRUE(added.tag);
      EXPECT_EQ(added.tag->hash(), blob.hash);
      AWAIT(bytes, get_bytes(*store, blob.hash));
      CO_ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, blob.data) << size;
    }
    EXPECT_EQ(file_names(root / "temp"), std::vector<std::string>{});
    // Only the blobs above the inline limit have files; the largest has an outboard file too.
    TestBlob big(4210689, 4210689);
    std::vector<std::string> want{TestBlob(16385, 16385).hash.to_hex() + ".data", big.hash.to_hex() + ".data",
                                  big.hash.to_hex() + ".otree4"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(file_names(root / "data"), want);
    std::vector<uint8_t> outboard = read_file(root / "data" / (big.hash.to_hex() + ".otree4"));
    EXPECT_EQ(outboard.size(), 16448u);
    EXPECT_EQ(outboard, big.outboard.data());
    close(store);
  });
}

TEST(StoreImport, ACopyOfACompleteBlobReplacesItsFiles) {
  kivo::test::TempDir dir;
  TestBlob blob(100000, 3);
  fs::path file = dir / "file";
  write_file(file, blob.data.span());
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    for (int i = 0; i < 2; ++i) {
      AWAIT(added, add_path(*store, file, proto::ImportMode::Copy));
      EXPECT_EQ(added.last(), "Finished") << i;
    }
    EXPECT_EQ(file_names(root / "temp"), std::vector<std::string>{});
    AWAIT(bytes, get_bytes(*store, blob.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, blob.data);
    close(store);
  });
}

// Mended: the move of the imported file into the data folder used to be only logged when it
// failed, and the blob was recorded complete over a file that was not there.
TEST(StoreImport, AFailedMoveFailsTheImportOfANewBlob) {
  kivo::test::TempDir dir;
  TestBlob blob(100000, 4);
  fs::path file = dir / "file";
  write_file(file, blob.data.span());
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    // A folder where the data file must go makes the rename fail.
    fs::create_directories(root / "data" / (blob.hash.to_hex() + ".data"));
    AWAIT(added, add_path(*store, file, proto::ImportMode::Copy));
    EXPECT_EQ(added.last().rfind("Failed(", 0), 0u) << added.last();
    EXPECT_FALSE(added.tag);
    AWAIT(st, status(*store, blob.hash));
    EXPECT_FALSE(is_complete(st, blob.size())) << "never recorded complete";
    EXPECT_EQ(file_names(root / "temp").size(), 1u) << "the temporary copy stays";
    close(store);
  });
}

TEST(StoreImport, AFailedMoveOfABlobAlreadyCompleteKeepsItsData) {
  kivo::test::TempDir dir;
  TestBlob blob(100000, 5);
  fs::path file = dir / "file";
  write_file(file, blob.data.span());
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    AWAIT(referenced, add_path(*store, file, proto::ImportMode::TryReference));
    EXPECT_EQ(referenced.last(), "Finished");
    fs::create_directories(root / "data" / (blob.hash.to_hex() + ".data"));
    AWAIT(copied, add_path(*store, file, proto::ImportMode::Copy));
    EXPECT_EQ(copied.last(), "Finished");
    EXPECT_EQ(file_names(root / "temp"), std::vector<std::string>{});
    close(store);
    AWAIT(reopened, open(root));
    store = std::move(reopened);
    CO_ASSERT_TRUE(store);
    AWAIT(bytes, get_bytes(*store, blob.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, blob.data) << "still read from the user's file";
    close(store);
  });
}

TEST(StoreImport, CompletingAPartialBlob) {
  kivo::test::TempDir dir;
  TestBlob blob(100000, 6);
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    AWAIT(half, import(*store, blob, chunks(0, 48)));
    CO_ASSERT_TRUE(half);
    AWAIT(added, add_bytes(*store, blob.data));
    EXPECT_EQ(added.last(), "Finished");
    AWAIT(st, status(*store, blob.hash));
    EXPECT_TRUE(is_complete(st, blob.size()));
    AWAIT(bitfield, current(*store, blob.hash));
    CO_ASSERT_TRUE(bitfield);
    EXPECT_TRUE(bitfield->is_complete());
    added.tag.reset();
    close(store);
    AWAIT(reopened, open(root));
    store = std::move(reopened);
    CO_ASSERT_TRUE(store);
    AWAIT(bytes, get_bytes(*store, blob.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, blob.data);
    close(store);
  });
}

// Mended: a link to a FIFO or a device made the import hang or read without end.
TEST(StoreImport, RefusesFifosAndDevices) {
  kivo::test::TempDir dir;
  fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir / "to-fifo");
  fs::create_symlink("/dev/zero", dir / "to-zero");
  // Opening a FIFO without a writer would block: the regular-file open refuses it at once.
  auto opened = store::util::File::open_read_regular(fifo, io::Error(io::ErrorKind::InvalidInput, "not regular"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().report(), "not regular");
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    for (const char* name : {"fifo", "to-fifo", "to-zero"}) {
      AWAIT(added, add_path(*store, dir / name, proto::ImportMode::Copy));
      EXPECT_EQ(added.items, std::vector<std::string>{"Failed(path is not a file or symlink)"}) << name;
    }
    close(store);
  });
}

TEST(StoreImport, TempTagOfTheClient) {
  kivo::test::TempDir dir;
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    proto::ImportBytesRequest req{Bytes::copy_from("hello"), BlobFormat::HashSeq, Scope{}};
    AWAIT(tag, store->blobs().add_bytes_impl(std::move(req)).temp_tag());
    CO_ASSERT_TRUE(tag);
    EXPECT_EQ(tag->hash_and_format(), (HashAndFormat{Hash::make("hello"), BlobFormat::HashSeq}));
    proto::ImportPathRequest bad{"relative", proto::ImportMode::Copy, BlobFormat::Raw, Scope{}};
    AWAIT(failed, store->blobs().add_path_with_opts_impl(std::move(bad)).temp_tag());
    CO_ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().report().find("path must be absolute"), std::string::npos) << failed.error().report();
    close(store);
  });
  // A store that has stopped: the stream's only item is `Failed`.
  auto [tx, rx] = mpsc::channel<proto::Command>(1);
  api::Store stopped{api::StoreClient(std::move(tx))};
  { auto gone = std::move(rx); }
  run([&]() -> asio::awaitable<void> {
    AWAIT(added, add_bytes(stopped, Bytes::copy_from("x")));
    CO_ASSERT_EQ(added.items.size(), 1u);
    EXPECT_EQ(added.items[0].rfind("Failed(", 0), 0u);
    proto::ImportBytesRequest req{Bytes::copy_from("x"), BlobFormat::Raw, Scope{}};
    AWAIT(tag, stopped.blobs().add_bytes_impl(std::move(req)).temp_tag());
    EXPECT_FALSE(tag);
  });
}

// A small import is completed without a worker of its hash when it has none; a blob that is
// being observed has one, and its live state has to learn the completion too.
TEST(StoreImport, AnImportOfAnObservedBlobCompletesWhatTheObserverSees) {
  kivo::test::TempDir dir;
  fs::path root = dir / "store";
  for (uint64_t size : {100u, 16385u}) {
    TestBlob blob(size, 3);
    fs::path file = dir / ("file-" + std::to_string(size));
    write_file(file, blob.data.span());
    run([&]() -> asio::awaitable<void> {
      AWAIT(store, open(root));
      CO_ASSERT_TRUE(store);
      auto observing = store->blobs().observe_with_opts(proto::ObserveRequest{blob.hash});
      AWAIT(started, std::move(observing).stream());
      CO_ASSERT_TRUE(started);
      mpsc::Receiver<Bitfield> updates = std::move(*started);
      AWAIT(first, updates.recv());
      CO_ASSERT_TRUE(first);
      EXPECT_FALSE(first->is_complete());

      AWAIT(added, add_path(*store, file, proto::ImportMode::TryReference));
      EXPECT_TRUE(added.tag) << fmt::format("{}", fmt::join(added.items, ", "));
      CO_ASSERT_TRUE(added.tag);
      // A live state left behind would never change again: the wait is bounded.
      AWAIT(changed, kivo::timeout(std::chrono::seconds(10), updates.recv()));
      CO_ASSERT_TRUE(changed);
      std::optional<Bitfield> next = std::move(*changed);
      CO_ASSERT_TRUE(next);
      EXPECT_TRUE(next->is_complete()) << size;
      EXPECT_EQ(next->size, size);
      AWAIT(bytes, get_bytes(*store, blob.hash));
      CO_ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, blob.data);
      updates = mpsc::Receiver<Bitfield>();
      co_await wait_idle(*store);
      close(store);
    });
  }
}

// The last item of a small import comes from the commit; a requester whose channel is full then
// (it reads only after the import has finished) still gets it, after the items before it.
TEST(StoreImport, TheLastItemWaitsForRoomInAFullChannel) {
  kivo::test::TempDir dir;
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    api::StoreClient client = store->client();
    proto::ImportBytesRequest req{Bytes::copy_from(std::string_view("full channel")), BlobFormat::Raw, Scope::global()};
    // Room for the two items sent before the last one (size, copied); the hashing item finds
    // the channel full and is dropped, as progress may be.
    AWAIT(items, client.server_streaming(std::move(req), 2));
    CO_ASSERT_TRUE(items);
    co_await wait_idle(*store);
    AWAIT(synced, store->sync_db());
    EXPECT_TRUE(synced);
    std::vector<std::string> got;
    for (;;) {
      AWAIT(item, items->recv());
      if (!item) break;
      got.push_back(item_text(*item));
    }
    EXPECT_EQ(steps(got), (std::vector<std::string>{"TotalSize(12)", "Copied", "Finished"}));
    client = api::StoreClient();
    close(store);
  });
}

// A referenced file must be recorded by its name, which the database keeps as UTF-8: a name that
// is not fails the import with the name in the text, and nothing is recorded.
TEST(StoreImport, AReferenceToAFileWhoseNameIsNotUtf8Fails) {
  kivo::test::TempDir dir;
  TestBlob blob(20000, 5);
  fs::path file = dir / std::string("name-\xff\xfe");
  write_file(file, blob.data.span());
  fs::path root = dir / "store";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    AWAIT(added, add_path(*store, file, proto::ImportMode::TryReference));
    EXPECT_FALSE(added.tag);
    EXPECT_NE(added.last().find("path is not valid UTF-8"), std::string::npos) << added.last();
    AWAIT(st, status(*store, blob.hash));
    EXPECT_FALSE(is_complete(st, blob.size()));
    // The same bytes from a file with a proper name go in.
    fs::path good = dir / "good";
    write_file(good, blob.data.span());
    AWAIT(again, add_path(*store, good, proto::ImportMode::TryReference));
    EXPECT_TRUE(again.tag);
    close(store);
  });
}

// Many small imports at once, each completed in place: every one is answered after its entry is
// committed, and all of them are there after a reopen.
TEST(StoreImport, ManySmallImportsAtOnceAreAllRecorded) {
  kivo::test::TempDir dir;
  fs::path root = dir / "store";
  constexpr int kFiles = 300;
  std::vector<TestBlob> blobs;
  for (int i = 0; i < kFiles; ++i) blobs.emplace_back(static_cast<uint64_t>(i * 37 % 16385), static_cast<uint64_t>(i));
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    Executor ex = co_await asio::this_coro::executor;
    std::vector<JoinHandle<Added>> adding;
    for (const auto& blob : blobs) adding.push_back(spawn(ex, add_bytes(*store, blob.data)));
    for (size_t i = 0; i < adding.size(); ++i) {
      AWAIT(added, adding[i].join());
      CO_ASSERT_TRUE(added);
      EXPECT_TRUE(added->tag) << i;
      CO_ASSERT_TRUE(added->tag);
      EXPECT_EQ(added->tag->hash(), blobs[i].hash);
    }
    close(store);
    AWAIT(reopened, open(root));
    CO_ASSERT_TRUE(reopened);
    for (const auto& blob : blobs) {
      AWAIT(bytes, get_bytes(*reopened, blob.hash));
      CO_ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, blob.data);
    }
    close(reopened);
  });
}

// Many small files at once: those whose requester has room for every item are read by the
// command loop itself, the others (a channel of 2) by import tasks; each requester gets the
// whole sequence ending in its tag, and every file is recorded.
TEST(StoreImport, ManySmallFilesAtOnceWhetherTheLoopOrATaskReadsThem) {
  kivo::test::TempDir dir;
  fs::path root = dir / "store";
  constexpr int kFiles = 200;
  std::vector<TestBlob> blobs;
  for (int i = 0; i < kFiles; ++i) {
    blobs.emplace_back(static_cast<uint64_t>(i * 83 % 16385), static_cast<uint64_t>(i + 1000));
    write_file(dir / fmt::format("f{}", i), blobs.back().data.span());
  }
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    Executor ex = co_await asio::this_coro::executor;
    api::StoreClient client = store->client();
    auto one = [&](int i) -> asio::awaitable<Added> {
      proto::ImportPathRequest req{dir / fmt::format("f{}", i), proto::ImportMode::TryReference, BlobFormat::Raw,
                                   Scope::global()};
      auto starting = client.server_streaming(std::move(req), i % 2 == 0 ? 32 : 2);
      auto rx = co_await std::move(starting);
      if (!rx) co_return Added{};
      auto reading = read_items(std::move(*rx));
      co_return co_await std::move(reading);
    };
    std::vector<JoinHandle<Added>> importing;
    for (int i = 0; i < kFiles; ++i) importing.push_back(spawn(ex, one(i)));
    for (int i = 0; i < kFiles; ++i) {
      AWAIT(added, importing[i].join());
      CO_ASSERT_TRUE(added);
      EXPECT_EQ(steps(added->items), (std::vector<std::string>{fmt::format("TotalSize({})", blobs[i].size()), "Copied",
                                                                "Finished"}))
          << i;
      EXPECT_TRUE(added->tag) << i;
    }
    for (const auto& blob : blobs) {
      AWAIT(bytes, get_bytes(*store, blob.hash));
      CO_ASSERT_TRUE(bytes);
      EXPECT_EQ(*bytes, blob.data);
    }
    co_await wait_idle(*store);
    client = api::StoreClient();
    close(store);
  });
}

TEST(StoreImport, NothingIsSentBeforeTheProgressIsRead) {
  auto [tx, rx] = mpsc::channel<proto::Command>(4);
  api::Store store{api::StoreClient(std::move(tx))};
  {
    proto::ImportBytesRequest req{Bytes::copy_from("hello"), BlobFormat::Raw, Scope{}};
    auto progress = store.blobs().add_bytes_impl(std::move(req));
    proto::ExportPathRequest exp{Hash::make("hello"), proto::ExportMode::Copy, "/nowhere"};
    auto exporting = store.blobs().export_with_opts(std::move(exp));
  }
  EXPECT_FALSE(rx.try_recv());
}

TEST(StoreImport, TempTagOfAStreamThatEndsEarly) {
  auto [tx, rx] = mpsc::channel<proto::Command>(4);
  api::Store store{api::StoreClient(std::move(tx))};
  run([&]() -> asio::awaitable<void> {
    // A fake store that answers `TotalSize` and closes the stream.
    auto serve = [](mpsc::Receiver<proto::Command> rx) -> asio::awaitable<void> {
      auto next = rx.recv();
      auto cmd = co_await std::move(next);
      if (!cmd) co_return;
      auto& msg = std::get<proto::Msg<proto::ImportBytesRequest>>(*cmd);
      static_cast<void>(msg.tx.try_send(proto::add_progress::TotalSize{5}));
    };
    Executor ex = co_await asio::this_coro::executor;
    JoinHandle<void> serving = spawn(ex, serve(std::move(rx)));
    proto::ImportBytesRequest req{Bytes::copy_from("hello"), BlobFormat::Raw, Scope{}};
    AWAIT(tag, store.blobs().add_bytes_impl(std::move(req)).temp_tag());
    AWAIT(served, serving.join());
    EXPECT_TRUE(served);
    CO_ASSERT_FALSE(tag);
    EXPECT_NE(tag.error().report().find("unexpected end of stream"), std::string::npos) << tag.error().report();
  });
}

}  // namespace
}  // namespace kivo::blobs::test
