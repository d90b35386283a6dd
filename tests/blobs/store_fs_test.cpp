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
#include "tests/blobs/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using kivo::blobs::api::Store;
using kivo::blobs::store::fs::FsStore;
using kivo::blobs::test::chunks;
using kivo::blobs::test::file_names;
using kivo::blobs::test::read_file;
using kivo::blobs::test::TestBlob;
using kivo::blobs::test::write_file;
namespace proto = kivo::blobs::api::proto;
namespace fs = std::filesystem;

std::string bf(const Bitfield& b) { return b.debug_string(); }

// Runs a test body on a private event loop of this thread.
template <class F> void run(F body) {
  block_on([&]() -> asio::awaitable<void> {
    auto test = body();
    co_await std::move(test);
  }());
}

asio::awaitable<std::optional<FsStore>> open(fs::path root) {
  auto loading = FsStore::load(root);
  auto store = co_await std::move(loading);
  if (!store) {
    ADD_FAILURE() << "load failed: " << store.error().report();
    co_return std::nullopt;
  }
  co_return std::move(*store);
}

// Drops the store and waits until it has stopped completely.
void close(std::optional<FsStore>& store) {
  std::shared_future<void> stopped = store->stopped();
  store.reset();
  stopped.wait();
}

// Feeds the verified items of `ranges` of `blob` into the store and returns its reply.
asio::awaitable<io::Result<void>> import(Store store, const TestBlob& blob, ChunkRanges ranges) {
  auto starting = store.blobs().import_tree(blob.hash, blob.size(), 32);
  auto started = co_await std::move(starting);
  if (!started) co_return io::fail(io::ErrorKind::BrokenPipe, "import_tree not sent");
  auto [tx, rx] = std::move(*started);
  for (auto& item : blob.items(ranges)) {
    auto send = tx.send(std::move(item));
    auto sent = co_await std::move(send);
    if (!sent) break;
  }
  tx = mpsc::Sender<tree::TreeContentItem>();
  AWAIT(answer, rx.recv());
  if (!answer) co_return io::fail(io::ErrorKind::BrokenPipe, "import_tree reply dropped");
  co_return std::move(*answer);
}

// An observation of a blob: its stream of bitfields.
asio::awaitable<mpsc::Receiver<Bitfield>> observe(Store store, Hash hash) {
  proto::ObserveRequest req{hash};
  api::StoreClient client = store.client();
  auto starting = client.server_streaming(std::move(req), 32);
  auto items = co_await std::move(starting);
  co_return std::move(*items);
}

// The blob's current bitfield, as a one-item observation.
asio::awaitable<std::optional<Bitfield>> current(Store store, Hash hash) {
  auto watching = observe(store, hash);
  auto items = co_await std::move(watching);
  auto first = items.recv();
  co_return co_await std::move(first);
}

asio::awaitable<void> wait_idle(Store store) {
  auto waiting = store.wait_idle();
  auto r = co_await std::move(waiting);
  EXPECT_TRUE(r) << "wait_idle failed";
}

// The OS names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  return out;
}

size_t store_threads() {
  size_t n = 0;
  for (const auto& name : thread_names()) n += name.rfind("blob-store-", 0) == 0;
  return n;
}

TEST(FsStoreOpen, CreatesItsFoldersAndDatabaseAndReopensThem) {
  kivo::test::TempDir dir;
  fs::path root = dir / "store" / "nested";
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(root));
    CO_ASSERT_TRUE(store);
    EXPECT_TRUE(fs::is_directory(root / "data"));
    EXPECT_TRUE(fs::is_directory(root / "temp"));
    EXPECT_TRUE(fs::is_regular_file(root / "blobs.db"));
    EXPECT_GT(store_threads(), 0u) << "its threads carry the store's short name";
    auto set = store->tags().set(Tag::from_text("kept"), HashAndFormat::raw(Hash::make("x")));
    AWAIT(r1, std::move(set));
    EXPECT_TRUE(r1);
    close(store);
    EXPECT_EQ(store_threads(), 0u) << "every thread of the store has ended";

    AWAIT(r10, open(root));

    store = std::move(r10);
    CO_ASSERT_TRUE(store);
    auto listing = store->tags().list();
    auto tags = co_await std::move(listing);
    CO_ASSERT_TRUE(tags);
    CO_ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ((*tags)[0]->name, Tag::from_text("kept"));
    close(store);
  });
}

TEST(FsStoreOpen, FailsCleanlyWhenAFolderCannotBeCreated) {
  kivo::test::TempDir dir;
  write_file(dir / "file", std::vector<uint8_t>{1});
  size_t threads_before = thread_names().size();
  run([&]() -> asio::awaitable<void> {
    auto loading = FsStore::load(dir / "file" / "store");
    auto store = co_await std::move(loading);
    CO_ASSERT_FALSE(store);
    const auto* io = store.error().find<io::Error>();
    CO_ASSERT_TRUE(io != nullptr);
    EXPECT_NE(io->message().find("create directory"), std::string::npos) << io->message();
  });
  EXPECT_EQ(store_threads(), 0u) << "the failed store's runtime is gone when load returns";
  EXPECT_EQ(thread_names().size(), threads_before);
}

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
    EXPECT_NE(io->message().find("already open"), std::string::npos) << io->message();
    // Dropped (not yet stopped): the next open waits for it instead of failing.
    first.reset();
    AWAIT(third, open(dir.path()));
    CO_ASSERT_TRUE(third);
    close(third);
  });
}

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
    EXPECT_EQ(created->to_string().rfind("\"auto-", 0), 0u) << created->to_string();
    AWAIT(r3, store->tags().rename(Tag::from_text("a"), Tag::from_text("b")));
    EXPECT_TRUE(r3);
    AWAIT(missing, store->tags().rename(Tag::from_text("nope"), Tag::from_text("c")));
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_api_error().io_error().kind(), io::ErrorKind::NotFound);
    AWAIT(tags, store->tags().list());
    CO_ASSERT_TRUE(tags);
    EXPECT_EQ(tags->size(), 2u);
    AWAIT(removed, store->tags().delete_range(std::nullopt, std::nullopt));
    CO_ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 2u);
    AWAIT(r4, store->blobs().del({h}));
    EXPECT_TRUE(r4);
    AWAIT(r5, store->sync_db());
    EXPECT_TRUE(r5);
    AWAIT(r6, store->clear_protected());
    EXPECT_TRUE(r6);
    auto listed = store->blobs().list();
    AWAIT(hashes, listed.hashes());
    CO_ASSERT_TRUE(hashes);
    EXPECT_TRUE(hashes->empty());

    // The loop's own: temporary tags and idle waits.
    AWAIT(tag, store->tags().create_temp_tag(Scope::global(), content));
    CO_ASSERT_TRUE(tag);
    AWAIT(temps, store->tags().list_temp_tags());
    CO_ASSERT_TRUE(temps);
    EXPECT_EQ(*temps, std::vector<HashAndFormat>{content});
    tag = std::unexpected(api::RequestError::from_recv_error());  // drops the tag
    AWAIT(r11, store->tags().list_temp_tags());
    temps = std::move(r11);
    EXPECT_TRUE(temps && temps->empty());
    co_await wait_idle(*store);

    // Per hash: observation and verified import reach the blob's worker.
    AWAIT(bitfield, current(*store, h));
    CO_ASSERT_TRUE(bitfield);
    EXPECT_EQ(bf(*bitfield), bf(Bitfield()));
    TestBlob blob(1000);
    AWAIT(r7, import(*store, blob, ChunkRanges::all()));
    EXPECT_TRUE(r7);

    // Operations this store does not carry out yet answer so, each on its own channel.
    AWAIT(bytes, store->blobs().get_bytes(blob.hash));
    CO_ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind(), api::ExportTreeErrorKind::ExportTreeInner);
    {
      proto::ExportRangesRequest req{blob.hash, RangeSet<uint64_t>::all()};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::export_ranges::Failed>(*item));
    }
    {
      proto::ExportPathRequest req{blob.hash, proto::ExportMode::Copy, dir / "out"};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::export_progress::Failed>(*item));
    }
    {
      proto::ImportBytesRequest req{Bytes::copy_from(std::string_view("abc")), BlobFormat::Raw, Scope::global()};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::add_progress::Failed>(*item));
    }
    {
      proto::ImportPathRequest req{dir / "in", proto::ImportMode::Copy, BlobFormat::Raw, Scope::global()};
      AWAIT(items, client.server_streaming(std::move(req), 32));
      AWAIT(item, items->recv());
      CO_ASSERT_TRUE(item);
      EXPECT_TRUE(std::holds_alternative<proto::add_progress::Failed>(*item));
    }
    {
      proto::ImportByteStreamRequest req{BlobFormat::Raw, Scope::global()};
      AWAIT(ends, client.bidi_streaming(std::move(req), 8, 32));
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
    close(store);
  });
}

TEST(FsStoreBatch, ABatchScopeProtectsUntilItsStreamCloses) {
  kivo::test::TempDir dir;
  log::Capture capture(*log::Filter::parse("error"));
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    api::StoreClient client = store->client();
    proto::BatchRequest req;
    auto starting = client.client_streaming(std::move(req), 8);
    auto ends = co_await std::move(starting);
    CO_ASSERT_TRUE(ends);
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
    tag_b = std::unexpected(api::RequestError::from_recv_error());
    AWAIT(temps, store->tags().list_temp_tags());
    EXPECT_EQ(temps->size(), 2u);

    // The batch's own stream releases one count of a; an empty item changes nothing.
    proto::BatchResponse empty = proto::BatchEmpty{};
    auto send_empty = updates.send(std::move(empty));
    AWAIT(r8, std::move(send_empty));
    EXPECT_TRUE(r8);
    proto::BatchResponse drop = proto::BatchDrop{a};
    auto send_drop = updates.send(std::move(drop));
    AWAIT(r9, std::move(send_drop));
    EXPECT_TRUE(r9);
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
    close(store);
  });
  EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
}

}  // namespace
