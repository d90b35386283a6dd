// The file-system store end to end, on real store folders: opening, routing of every request
// kind, batches, per-blob storage through verified imports, persisting and reloading partial
// blobs, shutdown and the folder lock.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/hex.hpp"
#include "base/log/setup.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "tests/blobs/store_fs_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::test;
namespace fs = std::filesystem;

// One root is opened twice in a single coroutine: the first store creates the folders and sets a
// tag, and the second must find that tag, which shows it was persisted and not just held in
// memory.
TEST(FsStoreOpen, CreatesItsFoldersAndDatabaseAndReopensThem) {
  kivo::test::TempDir dir;
  // Neither "store" nor "nested" exists yet, so the load has to create the missing parents as well
  // as its own subfolders.
  fs::path root = dir / "store" / "nested";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    EXPECT_TRUE(fs::is_directory(root / "data"));
    EXPECT_TRUE(fs::is_directory(root / "temp"));
    EXPECT_TRUE(fs::is_regular_file(root / "blobs.db"));
    // Taken while the store is open, because the names leave the process's thread list along with
    // the threads.
    std::vector<uint64_t> first_numbers = store_thread_numbers();
    EXPECT_FALSE(first_numbers.empty()) << "its threads carry the store's short name";
    auto set = store->tags().set(Tag::from_text("kept"), HashAndFormat::raw(Hash::make("x")));
    AWAIT(r1, std::move(set));
    EXPECT_TRUE(r1);
    // close() blocks this thread, and with it the test's event loop, so the store has to be able
    // to stop on its own threads without help from this coroutine.
    close(store);
    EXPECT_EQ(store_threads_after_stop(), 0u) << "every thread of the store has ended";

    // AWAIT declares a new variable, so the reopened store arrives in r10 and is then moved into
    // `store`, which close() left empty.
    AWAIT(r10, open(root));

    store = std::move(r10);
    CO_ASSERT_TRUE(store);
    // Thread numbers are counted over the whole process: the second store continues.
    std::vector<uint64_t> second_numbers = store_thread_numbers();
    // Both lists must hold something before front() and back() are called, since either is
    // undefined on an empty vector.
    CO_ASSERT_TRUE(!first_numbers.empty() && !second_numbers.empty());
    // Both lists are sorted, so this compares the lowest new number with the highest old one:
    // after {3, 4} the second store would have to start at 5 or above.
    EXPECT_GT(second_numbers.front(), first_numbers.back());
    auto listing = store->tags().list();
    auto tags = co_await std::move(listing);
    CO_ASSERT_TRUE(tags);
    // Fatal, because the next line indexes element 0.
    CO_ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ((*tags)[0]->name, Tag::from_text("kept"));
    close(store);
  });
}

TEST(FsStoreOpen, FailsCleanlyWhenAFolderCannotBeCreated) {
  kivo::test::TempDir dir;
  write_file(dir / "file", std::vector<uint8_t>{1});
  // The root itself a file, and a root below a file.
  for (fs::path root : {dir / "file", dir / "file" / "store"}) {
    // A failed CO_ASSERT leaves only this coroutine, so the thread check below and the next root
    // still run.
    run([&]() -> asio::awaitable<void> {
      auto loading = FsStore::load(root);
      auto store = co_await std::move(loading);
      CO_ASSERT_FALSE(store);
      // The load error wraps its cause; find() picks out the io::Error so that its own message can
      // be checked.
      const auto* io = store.error().find<io::Error>();
      CO_ASSERT_TRUE(io != nullptr);
      EXPECT_NE(io->message().find("create directory"), std::string::npos) << io->message();
    });
    EXPECT_EQ(store_threads_after_stop(), 0u) << root << ": the failed store's runtime is gone";
  }
  EXPECT_EQ(read_file(dir / "file"), std::vector<uint8_t>{1}) << "the file is left as it was";
}

TEST(FsStoreOpen, FailsCleanlyWhenTheDatabaseCannotBeOpenedAndLetsTheFolderGo) {
  kivo::test::TempDir dir;
  // The folder stays empty so that fs::remove can delete it later; remove throws on a directory
  // that still has entries.
  fs::create_directories(dir / "blobs.db");  // a folder where the database file belongs
  run([&]() -> asio::awaitable<void> {
    auto loading = FsStore::load(dir.path());
    auto store = co_await std::move(loading);
    EXPECT_FALSE(store);
  });
  // The threads are waited for before the obstacle is removed, so the second open does not overlap
  // with remains of the first attempt.
  EXPECT_EQ(store_threads_after_stop(), 0u);
  // Nothing of the failed store holds the folder: once the cause is gone it opens.
  fs::remove(dir / "blobs.db");
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    close(store);
  });
}

// Two situations are told apart: while a handle is alive a second load fails at once, and after
// the last handle is dropped a load waits for the old store to stop and then succeeds.
TEST(FsStoreOpen, ASecondOpenOfAFolderIsRefusedUntilTheFirstHasClosed) {
  kivo::test::TempDir dir;
  run([&]() -> asio::awaitable<void> {
    AWAIT(first, open(dir.path()));
    CO_ASSERT_TRUE(first);
    auto again = FsStore::load(dir.path());
    auto second = co_await std::move(again);
    CO_ASSERT_FALSE(second);
    const auto* io = second.error().find<io::Error>();
    CO_ASSERT_TRUE(io != nullptr);
    EXPECT_EQ(io->kind(), io::ErrorKind::ResourceBusy);
    // The wording matters: a folder held within this process reports "already open", while the
    // crash test expects "another process" for one held elsewhere.
    EXPECT_NE(io->message().find("already open"), std::string::npos) << io->message();
    // Dropped (not yet stopped): the next open waits for it instead of failing.
    first.reset();
    // The reset above does not wait on stopped() as close() would, so this open can start while
    // the first store is still shutting down.
    AWAIT(third, open(dir.path()));
    CO_ASSERT_TRUE(third);
    close(third);
  });
}

// Sends the request kinds one after another to a single store and mostly checks the type of the
// first answer. The steps build on each other: later counts depend on the tags and blobs that
// earlier steps left behind.
TEST(FsStoreRouting, EveryRequestKindIsAnswered) {
  kivo::test::TempDir dir;
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    api::StoreClient client = store->client();
    Hash h = Hash::make("routing");
    HashAndFormat content = HashAndFormat::raw(h);

    // Metadata: status, tags, deletion, sync, protection.
    AWAIT(status, store->blobs().status(h));
    CO_ASSERT_TRUE(status);
    EXPECT_TRUE(std::holds_alternative<proto::BlobStatus::NotFound>(status->value));
    AWAIT(r2, store->tags().set(Tag::from_text("a"), content));
    EXPECT_TRUE(r2);
    AWAIT(created, store->tags().create(content));
    CO_ASSERT_TRUE(created);
    // The printed tag is quoted, so the prefix begins with a quote character; rfind with position
    // 0 matches only at the start.
    EXPECT_EQ(created->to_string().rfind("\"auto-", 0), 0u) << created->to_string();
    AWAIT(r3, store->tags().rename(Tag::from_text("a"), Tag::from_text("b")));
    EXPECT_TRUE(r3);
    AWAIT(missing, store->tags().rename(Tag::from_text("nope"), Tag::from_text("c")));
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_api_error().io_error().kind(), io::ErrorKind::NotFound);
    AWAIT(tags, store->tags().list());
    CO_ASSERT_TRUE(tags);
    // The two are "b", renamed from "a", and the automatically named one; the failed rename added
    // nothing.
    EXPECT_EQ(tags->size(), 2u);
    // With neither bound given the range covers every tag, so the count returned must equal the
    // two just listed.
    AWAIT(removed, store->tags().delete_range(std::nullopt, std::nullopt));
    CO_ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2u);
    AWAIT(r4, store->blobs().del({h}));
    EXPECT_TRUE(r4);
    AWAIT(r5, store->sync_db());
    EXPECT_TRUE(r5);
    AWAIT(r6, store->clear_protected());
    EXPECT_TRUE(r6);
    // The hash has only been named by tags so far and no blob was imported, so the listing is
    // empty.
    AWAIT(hashes, store->blobs().list().hashes());
    CO_ASSERT_TRUE(hashes);
    EXPECT_TRUE(hashes->empty());

    // The loop's own: temporary tags and idle waits.
    AWAIT(tag, store->tags().create_temp_tag(Scope::global(), content));
    CO_ASSERT_TRUE(tag);
    AWAIT(temps, store->tags().list_temp_tags());
    CO_ASSERT_TRUE(temps);
    EXPECT_EQ(*temps, std::vector<HashAndFormat>{content});
    // The variable lives until the coroutine ends, so overwriting it with an error is what
    // destroys the tag early.
    tag = std::unexpected(api::RequestError::from_recv_error());  // drops the tag
    AWAIT(r11, store->tags().list_temp_tags());
    temps = std::move(r11);
    // There is no polling here, unlike in the batch test: the release must already be visible to
    // the first listing sent after the drop.
    EXPECT_TRUE(temps && temps->empty());
    co_await wait_idle(*store);

    // Per hash: observation and verified import reach the blob's worker.
    AWAIT(bitfield, current(*store, h));
    CO_ASSERT_TRUE(bitfield);
    // Observing a hash the store has never seen still yields a first item, the default bitfield,
    // instead of an error.
    EXPECT_EQ(bf(*bitfield), bf(Bitfield()));
    // 1000 bytes fit in one chunk, (0 + 1000 + 1023) / 1024 = 1, so the import consists of a
    // single leaf.
    TestBlob blob(1000);
    AWAIT(r7, import(*store, blob, ChunkRanges::all()));
    EXPECT_TRUE(r7);

    // The exports read it back.
    AWAIT(bytes, store->blobs().get_bytes(blob.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, blob.data);
    {
      // Each request sits in a block of its own so that its receiver is dropped at the closing
      // brace, before wait_idle below, and the names can be reused.
      proto::ExportRangesRequest req{blob.hash, RangeSet<uint64_t>::all()};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::export_ranges::Data>(*item));
    }
    // Exports to paths and imports are answered by their own tasks and workers.
    {
      proto::ExportPathRequest req{blob.hash, proto::ExportMode::Copy, dir / "out"};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::export_progress::TotalSize>(*item));
    }
    {
      proto::ImportBytesRequest req{Bytes::copy_from(std::string_view("abc")), BlobFormat::Raw, Scope::global()};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::add_progress::TotalSize>(*item));
    }
    {
      // Nothing creates "in", so the request itself is accepted and the failure arrives as an item
      // of its progress stream.
      proto::ImportPathRequest req{dir / "in", proto::ImportMode::Copy, BlobFormat::Raw, Scope::global()};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::add_progress::Failed>(*item)) << "there is no such file";
    }
    {
      proto::ImportByteStreamRequest req{BlobFormat::Raw, Scope::global()};
      AWAIT(ends, client.bidi_streaming(std::move(req), 8, 32));
      CO_ASSERT_TRUE(ends);
      // Assigning an empty sender drops the real one, which closes the update stream.
      ends->first = mpsc::Sender<proto::ImportByteStreamUpdate>();  // ended without its end marker
      AWAIT(item, ends->second.recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::add_progress::Failed>(*item));
    }
    {
      proto::BatchRequest req;
      AWAIT(ends, client.client_streaming(std::move(req), 8));
      CO_ASSERT_TRUE(ends);
      AWAIT(scope, ends->second.recv());
      EXPECT_TRUE(scope && !scope->is_global());
    }
    co_await wait_idle(*store);
    client = api::StoreClient();  // a copy of the client would keep the store open
    close(store);
  });
}

TEST(FsStoreBatch, ABatchScopeProtectsUntilItsStreamCloses) {
  kivo::test::TempDir dir;
  // Collects log lines of level error for the whole test; the check at the end requires that
  // releasing tags and ending the scope logged none.
  log::Capture capture(*log::Filter::parse("error"));
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    api::StoreClient client = store->client();
    proto::BatchRequest req;
    auto starting = client.client_streaming(std::move(req), 8);
    auto ends = co_await std::move(starting);
    CO_ASSERT_TRUE(ends);
    // The request returns two ends: the sender for batch updates, whose lifetime is that of the
    // scope, and a receiver that delivers the scope.
    auto [updates, scope_rx] = std::move(*ends);
    AWAIT(scope, scope_rx.recv());
    CO_ASSERT_TRUE(scope);
    EXPECT_FALSE(scope->is_global());

    HashAndFormat a = HashAndFormat::raw(Hash::make("a"));
    HashAndFormat b = HashAndFormat::raw(Hash::make("b"));
    AWAIT(tag_a, store->tags().create_temp_tag(*scope, a));
    AWAIT(tag_b, store->tags().create_temp_tag(*scope, b));
    CO_ASSERT_TRUE(tag_a && tag_b);
    tag_b->leak();  // b stays protected until the scope ends
    // After leak() destroying the handle releases nothing, so the listing below still counts both
    // tags.
    tag_b = std::unexpected(api::RequestError::from_recv_error());
    AWAIT(temps, store->tags().list_temp_tags());
    EXPECT_EQ(temps->size(), 2u);

    // The batch's own stream releases one count of a; an empty item changes nothing.
    proto::BatchResponse empty = proto::BatchEmpty{};
    auto send_empty = updates.send(std::move(empty));
    AWAIT(r8, std::move(send_empty));
    EXPECT_TRUE(r8);
    // tag_a is still alive here, so it is this message that releases the count, not the handle's
    // destructor.
    proto::BatchResponse drop = proto::BatchDrop{a};
    auto send_drop = updates.send(std::move(drop));
    AWAIT(r9, std::move(send_drop));
    EXPECT_TRUE(r9);
    // A successful send does not say that the item has been handled, so this lists again and again
    // until the result equals `want`, yielding between rounds. It has no time limit: a release
    // that never comes shows as a hang. The lambda is a coroutine that uses its captures after
    // suspending, so it must stay a named local that outlives each call.
    auto until = [&](std::vector<HashAndFormat> want) -> asio::awaitable<void> {
      for (;;) {
        auto listing = store->tags().list_temp_tags();
        auto now = co_await std::move(listing);
        if (now && *now == want) co_return;
        co_await yield_now();
      }
    };
    auto a_released = until({b});
    co_await std::move(a_released);

    // Closing the stream ends the scope: what it still held is released.
    updates = mpsc::Sender<proto::BatchResponse>();
    auto scope_ended = until({});
    co_await std::move(scope_ended);
    client = api::StoreClient();
    close(store);
  });
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
}

}  // namespace

namespace {

// Expected content, in hex, of the bitfield file of a 20480-byte blob with chunks 0 to 16 of its
// 20 present: a 32-byte digest, then the payload. It depends on size and ranges but not on the
// blob's bytes, so the tests below share it although their seeds differ.
const char* kFirstGroupOf20480 =
    "b551d72c3cf440a3e174003e8ad3d6c3a22e9d361a46a97d9fb47d06767e2dc1"
    "0380a0010010";

// A missing file gives an empty string, as an empty one does, because read_file does not report a
// failed open; a comparison then fails instead of throwing.
std::string file_hex(const fs::path& p) { return hex_encode(read_file(p)); }

TEST(FsStoreShutdown, PersistsTheWorkersBeforeTheDatabaseClosesAndTheLoopKeepsServing) {
  kivo::test::TempDir dir;
  TestBlob blob(20480);
  fs::path bitfield_file = dir / "data" / (blob.hash.to_hex() + ".bitfield");
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // Chunks 0 to 16 are the first 16384 bytes; the last 4096 stay missing, so the blob is partial
    // and has a bitfield file to check.
    AWAIT(imported, import(*store, blob, chunks(0, 16)));
    CO_ASSERT_TRUE(imported);
    co_await wait_idle(*store);
    CO_ASSERT_EQ(file_hex(bitfield_file), kFirstGroupOf20480);

    // An observer loads the blob again: its bitfield file says dirty while a worker holds it.
    AWAIT(observed, observe(*store, blob.hash));
    // The first item shows that a worker has loaded the blob, so the size check below does not
    // race with the loading.
    AWAIT(first, observed.recv());
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(bf(*first), bf(Bitfield::make(chunks(0, 16), 20480)));
    // file_size throws when the file is missing, so this requires a file that exists and is empty.
    EXPECT_EQ(fs::file_size(bitfield_file), 0u);

    // `observed` is still open, so shutdown has to stop a worker that is in use, not one that has
    // already gone idle.
    AWAIT(shut, store->shutdown());
    EXPECT_TRUE(shut);
    EXPECT_EQ(file_hex(bitfield_file), kFirstGroupOf20480) << "persisted before the database closed";
    AWAIT(ended, observed.recv());
    EXPECT_FALSE(ended) << "the observation ended with its worker";

    // The database is closed: its requests fail, and a listing says so instead of looking empty.
    AWAIT(status, store->blobs().status(blob.hash));
    EXPECT_FALSE(status);
    AWAIT(hashes, store->blobs().list().hashes());
    EXPECT_FALSE(hashes) << "a failed listing is an error, not an empty store";
    // The loop itself still answers.
    AWAIT(temps, store->tags().list_temp_tags());
    EXPECT_TRUE(temps && temps->empty());
    co_await wait_idle(*store);
    // Shutdown closed the database but the loop still runs; it ends only when this last handle is
    // dropped.
    close(store);
  });
  EXPECT_EQ(store_threads_after_stop(), 0u);
}

TEST(FsStoreShutdown, DroppingTheLastHandleStopsEverythingOnceBusyWorkersAreDone) {
  kivo::test::TempDir dir;
  TestBlob blob(20480, 2);
  fs::path bitfield_file = dir / "data" / (blob.hash.to_hex() + ".bitfield");
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // `imp` keeps just the channel ends, not a store handle, so the reset below really drops the
    // last one.
    AWAIT(imp, start_import(*store, blob));
    AWAIT(fed, feed(imp, blob, chunks(0, 16)));
    CO_ASSERT_TRUE(fed);
    // The import's worker is busy: dropping the store lets it finish, then stops it.
    std::shared_future<void> stopped = store->stopped();
    // The future is fetched first because it is reached through the handle. close() would not work
    // here: it would block this thread on a worker whose import is ended only by the finish() that
    // follows.
    store.reset();
    AWAIT(reply, finish(imp));
    EXPECT_TRUE(reply) << (reply ? "" : reply.error().report());
    stopped.wait();
  });
  EXPECT_EQ(store_threads_after_stop(), 0u);
  EXPECT_EQ(file_hex(bitfield_file), kFirstGroupOf20480) << "the stopping worker persisted its blob";
  // Opening the folder again shows that the persisted file can be loaded, not only that its bytes
  // match.
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(bitfield, current(*store, blob.hash));
    CO_ASSERT_TRUE(bitfield);
    EXPECT_EQ(bf(*bitfield), bf(Bitfield::make(chunks(0, 16), 20480)));
    close(store);
  });
}

}  // namespace
