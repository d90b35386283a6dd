// Observing a blob through the client: the whole current bitfield first, then the bitfield after
// each change; awaiting gives the current one only; the empty blob never asks the store.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/blobs/store_fs_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::test;

// A store client whose store has stopped: every request fails to be delivered.
api::Store stopped_store() {
  auto [tx, rx] = mpsc::channel<proto::Command>(1);
  { auto gone = std::move(rx); }
  return api::Store(api::StoreClient(std::move(tx)));
}

TEST(StoreObserve, SendsTheWholeBitfieldThenEachChange) {
  kivo::test::TempDir dir;
  TestBlob blob(100 * 1024, 31);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    auto progress = store->blobs().observe_with_opts(proto::ObserveRequest{blob.hash});
    AWAIT(started, std::move(progress).stream());
    CO_ASSERT_TRUE(started);
    mpsc::Receiver<Bitfield> updates = std::move(*started);
    AWAIT(first, updates.recv());
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(bf(*first), bf(Bitfield()));

    // The first group arrives: the bitfield grows.
    AWAIT(r1, import(*store, blob, chunks(0, 16)));
    CO_ASSERT_TRUE(r1);
    AWAIT(second, updates.recv());
    CO_ASSERT_TRUE(second);
    EXPECT_TRUE(second->ranges.is_superset(chunks(0, 16))) << bf(*second);
    EXPECT_FALSE(second->is_complete());
    // The rest: the last item says complete, with every chunk.
    AWAIT(r2, import(*store, blob, chunks_from(16)));
    CO_ASSERT_TRUE(r2);
    std::optional<Bitfield> last;
    while (!last || !last->is_complete()) {
      AWAIT(next, updates.recv());
      CO_ASSERT_TRUE(next);
      last = std::move(next);
    }
    EXPECT_EQ(bf(*last), bf(Bitfield{blob.size(), ChunkRanges::all()}));

    // Awaiting gives the current state once.
    AWAIT(now, store->blobs().observe_with_opts(proto::ObserveRequest{blob.hash}).into_future());
    CO_ASSERT_TRUE(now);
    EXPECT_EQ(bf(*now), bf(Bitfield{blob.size(), ChunkRanges::all()}));
    AWAIT(unknown, store->blobs().observe_with_opts(proto::ObserveRequest{Hash::make("unknown")}).into_future());
    CO_ASSERT_TRUE(unknown);
    EXPECT_EQ(bf(*unknown), bf(Bitfield()));

    // Dropping the stream ends the observation: the worker goes idle.
    updates = mpsc::Receiver<Bitfield>();
    co_await wait_idle(*store);
    close(store);
  });
}

TEST(StoreObserve, TheEmptyBlobIsAnsweredWithoutTheStore) {
  run([&]() -> asio::awaitable<void> {
    api::Store store = stopped_store();
    const Hash empty = Hash::make(std::string_view());
    AWAIT(started, store.blobs().observe_with_opts(proto::ObserveRequest{empty}).stream());
    CO_ASSERT_TRUE(started);
    AWAIT(only, started->recv());
    CO_ASSERT_TRUE(only);
    EXPECT_EQ(bf(*only), bf(Bitfield{0, ChunkRanges::all()}));
    AWAIT(end, started->recv());
    EXPECT_FALSE(end);
    AWAIT(once, store.blobs().observe_with_opts(proto::ObserveRequest{empty}).into_future());
    CO_ASSERT_TRUE(once);
    EXPECT_EQ(bf(*once), bf(Bitfield{0, ChunkRanges::all()}));

    // Any other hash needs the store.
    AWAIT(failed, store.blobs().observe_with_opts(proto::ObserveRequest{Hash::make("x")}).into_future());
    CO_ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), api::RequestErrorKind::Rpc);
    AWAIT(no_stream, store.blobs().observe_with_opts(proto::ObserveRequest{Hash::make("x")}).stream());
    EXPECT_FALSE(no_stream);
  });
}

}  // namespace
