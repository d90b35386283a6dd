// The garbage collector: what a run keeps (tags, temporary tags, children of hash-sequence roots,
// blobs whose worker is running), how it talks to the store (batches of 100 deletions, one sync,
// nothing at all when the protect callback aborts), and the collector on a real store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "base/async/sleep.hpp"
#include "blobs/src/store/gc.hpp"
#include "tests/blobs/store_fs_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::test;
using namespace std::chrono_literals;
namespace gc = store::gc;

// Turns a listing into a set, so comparisons ignore the order in which the store lists its blobs.
std::set<Hash> as_set(const std::vector<Hash>& v) { return {v.begin(), v.end()}; }

// A failed listing marks the test as failed but still returns, as an empty set, so callers carry
// on and must not read an empty result as proof that blobs were deleted.
asio::awaitable<std::set<Hash>> stored(Store store) {
  auto listing = store.blobs().list().hashes();
  auto hashes = co_await std::move(listing);
  EXPECT_TRUE(hashes);
  co_return hashes ? as_set(*hashes) : std::set<Hash>();
}

TEST(Gc, OffUnlessTheOptionsAskForIt) { EXPECT_FALSE(store::fs::Options::make("/x").gc.has_value()); }

TEST(Gc, ARunKeepsRootsTheirChildrenAndBlobsInUse) {
  kivo::test::TempDir dir;
  TestBlob tagged(20000, 51), child(30000, 52), loose(40000, 53), temp(500, 54), busy(100 * 1024, 55);
  const Hash absent_child = Hash::make("absent child");
  // A hash sequence of two children, one of which the store never got.
  std::vector<uint8_t> seq;
  // The sequence is just the raw hash bytes, one hash after the other with no header or separator.
  for (const Hash& h : {child.hash, absent_child}) seq.insert(seq.end(), h.span().begin(), h.span().end());
  // The generated blob is only a shell. Data, outboard and hash are replaced in that order, since
  // the outboard is computed from the data and the hash is the outboard's root.
  TestBlob list(0);
  list.data = Bytes(seq);
  list.outboard = tree::PreOrderMemOutboard::create(list.data.span());
  list.hash = Hash(list.outboard.root().bytes);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // `busy` is left out because its import is opened separately below, and `absent_child` is
    // never imported at all.
    for (const TestBlob* b : {&tagged, &child, &loose, &temp, &list}) {
      AWAIT(r, import(*store, *b, ChunkRanges::all()));
      CO_ASSERT_TRUE(r);
    }
    AWAIT(t1, store->tags().set(Tag::from_text("file"), HashAndFormat::raw(tagged.hash)));
    AWAIT(t2, store->tags().set(Tag::from_text("list"), HashAndFormat::hash_seq(list.hash)));
    // `t3` owns the temporary tag, so `temp` stays protected for as long as this variable holds
    // it; it is given up deliberately before the second run.
    AWAIT(t3, store->tags().create_temp_tag(Scope::global(), HashAndFormat::raw(temp.hash)));
    CO_ASSERT_TRUE(t1 && t2 && t3);
    // A download in progress: half of `busy` is stored and its import is still open.
    AWAIT(imp, start_import(*store, busy));
    std::vector<tree::TreeContentItem> items = busy.items(ChunkRanges::all());
    for (size_t i = 0; i < items.size() / 2; ++i) {
      // Sent as a copy because send consumes its argument, while `items` must stay intact for the
      // second half.
      tree::TreeContentItem item = items[i];
      AWAIT(sent, imp.items.send(std::move(item)));
      CO_ASSERT_TRUE(sent);
    }
    AWAIT(before, stored(*store));
    // A completed send only means the item was queued, so poll until the store lists `busy`: at
    // most 1000 rounds of 5 ms, about five seconds. Collecting earlier would not test a blob that
    // is partly stored.
    for (int i = 0; i < 1000 && !before.contains(busy.hash); ++i) {
      co_await kivo::sleep(5ms);
      AWAIT(again, stored(*store));
      before = std::move(again);
    }
    CO_ASSERT_TRUE(before.contains(busy.hash));

    gc::LiveSet live;
    AWAIT(ran, gc::gc_run_once(*store, live));
    CO_ASSERT_TRUE(ran);
    // The live set holds what is reachable from tags, whether stored or not: `absent_child` is in
    // it although the store never had it. `busy` is not in it, so its survival below comes from
    // the store declining to delete a blob in use.
    EXPECT_EQ(live, (gc::LiveSet{tagged.hash, list.hash, child.hash, absent_child, temp.hash}));
    AWAIT(after, stored(*store));
    EXPECT_EQ(after, (std::set<Hash>{tagged.hash, list.hash, child.hash, temp.hash, busy.hash}));
    // Checks the disk as well as the listing: the data file, named after the hash in hex, must be
    // gone when the run returns.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / (loose.hash.to_hex() + ".data")));

    // The download goes on and completes untouched.
    for (size_t i = items.size() / 2; i < items.size(); ++i) {
      tree::TreeContentItem item = items[i];
      AWAIT(sent, imp.items.send(std::move(item)));
      CO_ASSERT_TRUE(sent);
    }
    AWAIT(done, finish(imp));
    CO_ASSERT_TRUE(done);
    AWAIT(bytes, store->blobs().get_bytes(busy.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == busy.data);

    // Once nothing holds it, the next run removes it; the temporary tag's blob goes with its tag.
    co_await wait_idle(*store);
    // Assigning an error destroys the temporary tag held inside `t3`, which releases it. The error
    // value itself is never looked at.
    t3 = std::unexpected(api::RequestError::from_recv_error());
    // A new set, so nothing carries over from the first run, whose set still contains `temp`.
    gc::LiveSet live2;
    AWAIT(ran2, gc::gc_run_once(*store, live2));
    CO_ASSERT_TRUE(ran2);
    AWAIT(last, stored(*store));
    EXPECT_EQ(last, (std::set<Hash>{tagged.hash, list.hash, child.hash}));
    close(store);
  });
}

// A store that answers the collector's requests from a list of blobs and records what it got.
struct FakeStore {
  // The listing to answer with. Deletions do not shrink it, so a second collection over the same
  // fake sees the same blobs again.
  std::vector<Hash> blobs;
  bool fail_listing = false;
  // One entry per delete request, in order of arrival, giving the number of hashes it named.
  std::vector<size_t> delete_sizes;
  size_t syncs = 0;
  // Counts every command received, including kinds that serve() does not expect.
  size_t requests = 0;

  // Takes the hashes and the sender by value because the task outlives the command it answers. The
  // sender is destroyed when the task ends, which is how the reader learns that the listing is
  // complete.
  static asio::awaitable<void> list_all(std::vector<Hash> hashes, mpsc::Sender<io::Result<Hash>> tx) {
    for (const Hash& h : hashes) {
      io::Result<Hash> item = h;
      auto send = tx.send(std::move(item));
      static_cast<void>(co_await std::move(send));
    }
  }

  // Runs until the last sender of the command channel is gone. The task works on this object, so
  // the fake must outlive it.
  asio::awaitable<void> serve(mpsc::Receiver<proto::Command> rx) {
    for (;;) {
      auto next = rx.recv();
      std::optional<proto::Command> cmd = co_await std::move(next);
      if (!cmd) co_return;
      ++requests;
      if (auto* m = std::get_if<proto::Msg<proto::ClearProtectedRequest>>(&*cmd)) {
        static_cast<void>(m->tx.send(io::Result<void>()));
      } else if (auto* m = std::get_if<proto::Msg<proto::ListTagsRequest>>(&*cmd)) {
        // With no tags here and no temporary tags below, there are no roots: every listed blob is
        // garbage unless the protect callback adds it.
        static_cast<void>(m->tx.send(std::vector<io::Result<proto::TagInfo>>{}));
      } else if (auto* m = std::get_if<proto::Msg<proto::ListTempTagsRequest>>(&*cmd)) {
        static_cast<void>(m->tx.send(std::vector<HashAndFormat>{}));
      } else if (auto* m = std::get_if<proto::Msg<proto::ListRequest>>(&*cmd)) {
        if (fail_listing) {
          io::Result<Hash> failure = io::fail(io::ErrorKind::Other, "listing failed");
          auto send = m->tx.send(std::move(failure));
          static_cast<void>(co_await std::move(send));
          continue;
        }
        // Listed from a task of its own, as the store does: the collector deletes while it reads.
        Executor ex = co_await asio::this_coro::executor;
        // If serve() sent the listing itself, a full channel would stop it while the collector
        // waited for the reply to a delete, and neither could go on.
        spawn(ex, list_all(blobs, std::move(m->tx)));
      } else if (auto* m = std::get_if<proto::Msg<proto::BlobDeleteRequest>>(&*cmd)) {
        EXPECT_FALSE(m->inner.force);
        delete_sizes.push_back(m->inner.hashes.size());
        static_cast<void>(m->tx.send(io::Result<void>()));
      } else if (auto* m = std::get_if<proto::Msg<proto::SyncDbRequest>>(&*cmd)) {
        ++syncs;
        static_cast<void>(m->tx.send(io::Result<void>()));
      } else {
        // A collector that starts sending another kind of request needs a branch of its own above.
        ADD_FAILURE() << "unexpected request " << proto::debug_string(*cmd);
      }
    }
  }
};

// One collection over `fake`, nothing protected; whether it ran to the end.
bool run_once(FakeStore& fake) {
  bool ran = false;
  block_on([&]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto [tx, rx] = mpsc::channel<proto::Command>(100);
    spawn(ex, fake.serve(std::move(rx)));
    gc::LiveSet live;
    // The only strong sender moves into this store, so serve() finishes once the store is gone.
    AWAIT(result, gc::gc_run_once(api::Store(api::StoreClient(std::move(tx))), live));
    ran = result.has_value();
  }());
  return ran;
}

// Hashes of "0", "1", "2" and so on: distinct, so a live set cannot merge them and batch sizes add
// up to `n`.
std::vector<Hash> hashes(size_t n) {
  std::vector<Hash> out;
  for (size_t i = 0; i < n; ++i) out.push_back(Hash::make(std::to_string(i)));
  return out;
}

TEST(Gc, DeletesInBatchesOfAHundredAndSyncsOnce) {
  struct Case {
    size_t blobs;
    std::vector<size_t> deletes;
  };
  // The edges matter most: 0 blobs send no delete request at all, 100 send no empty second batch,
  // and 101 put the single leftover in a batch of its own.
  for (const Case& c : {Case{0, {}}, Case{1, {1}}, Case{100, {100}}, Case{101, {100, 1}}, Case{250, {100, 100, 50}}}) {
    FakeStore fake;
    fake.blobs = hashes(c.blobs);
    EXPECT_TRUE(run_once(fake));
    EXPECT_EQ(fake.delete_sizes, c.deletes) << c.blobs << " blobs";
    // The sync is expected even when nothing was deleted, as in the case of 0 blobs.
    EXPECT_EQ(fake.syncs, 1u) << c.blobs << " blobs";
  }
}

TEST(Gc, AFailedListingDeletesNothingAndFailsTheRun) {
  FakeStore fake;
  fake.blobs = hashes(5);
  // The error takes the place of the listing, so none of the five hashes is ever sent.
  fake.fail_listing = true;
  EXPECT_FALSE(run_once(fake));
  EXPECT_TRUE(fake.delete_sizes.empty());
  EXPECT_EQ(fake.syncs, 0u);
}

TEST(Gc, AnAbortingCallbackKeepsTheStoreUntouchedAndAddedHashesSurvive) {
  // Aborting: three intervals pass without a single request.
  {
    FakeStore fake;
    fake.blobs = hashes(3);
    std::atomic<int> calls{0};
    block_on([&]() -> asio::awaitable<void> {
      Executor ex = co_await asio::this_coro::executor;
      auto [tx, rx] = mpsc::channel<proto::Command>(100);
      spawn(ex, fake.serve(std::move(rx)));
      gc::GcConfig config{10ms, std::make_shared<const gc::ProtectCallback>(
                                    [&](gc::LiveSet&) -> asio::awaitable<gc::ProtectOutcome> {
                                      ++calls;
                                      co_return gc::ProtectOutcome::Abort;
                                    })};
      // The collector gets only a weak sender, so it does not keep the command channel open by
      // itself.
      auto collector = spawn(ex, gc::run_gc(tx.downgrade(), config));
      while (calls < 3) co_await kivo::sleep(5ms);
      // Must come before the join: while this strong sender exists the collector keeps running,
      // and the join would not return. The join in turn keeps `calls` and the callback's captures
      // valid until the collector is done.
      tx = mpsc::Sender<proto::Command>();  // the collector ends with the store
      auto joined = collector.join();
      co_await std::move(joined);
    }());
    // Not even the request to clear protection may be sent, so the callback has to be asked before
    // anything else.
    EXPECT_EQ(fake.requests, 0u);
  }
  // Continuing: what the callback adds is kept.
  {
    FakeStore fake;
    fake.blobs = hashes(3);
    block_on([&]() -> asio::awaitable<void> {
      Executor ex = co_await asio::this_coro::executor;
      auto [tx, rx] = mpsc::channel<proto::Command>(100);
      spawn(ex, fake.serve(std::move(rx)));
      gc::GcConfig config{1ms, std::make_shared<const gc::ProtectCallback>(
                                   [&](gc::LiveSet& live) -> asio::awaitable<gc::ProtectOutcome> {
                                     live.insert(fake.blobs[1]);
                                     co_return gc::ProtectOutcome::Continue;
                                   })};
      auto collector = spawn(ex, gc::run_gc(tx.downgrade(), config));
      while (fake.syncs < 1) co_await kivo::sleep(1ms);
      tx = mpsc::Sender<proto::Command>();
      auto joined = collector.join();
      co_await std::move(joined);
    }());
    ASSERT_FALSE(fake.delete_sizes.empty());
    // Three blobs less the protected one. Only the first batch is checked, because at a 1 ms
    // interval further collections may have run before the loop above noticed the sync.
    EXPECT_EQ(fake.delete_sizes[0], 2u);
  }
}

TEST(Gc, TheCollectorOfAStoreRemovesUnreferencedBlobsAndLetsTheStoreClose) {
  kivo::test::TempDir dir;
  TestBlob kept(3000, 61), dropped(3000, 62);
  run([&]() -> asio::awaitable<void> {
    store::fs::Options options = store::fs::Options::make(dir.path());
    // No protect callback here: tags and running workers alone decide what stays.
    options.gc = gc::GcConfig{20ms, nullptr};
    AWAIT(loaded, FsStore::load_with_opts(dir.path(), options));
    CO_ASSERT_TRUE(loaded);
    std::optional<FsStore> store(std::move(*loaded));
    // Tagged before it arrives: a collection between the import and the tag would take it.
    AWAIT(t, store->tags().set(Tag::from_text("kept"), HashAndFormat::raw(kept.hash)));
    CO_ASSERT_TRUE(t);
    AWAIT(r1, import(*store, kept, ChunkRanges::all()));
    AWAIT(r2, import(*store, dropped, ChunkRanges::all()));
    CO_ASSERT_TRUE(r1 && r2);
    std::set<Hash> now;
    // Waits up to 2000 rounds of 5 ms, about ten seconds. `dropped` may already be gone at the
    // first listing, which ends the loop at once.
    for (int i = 0; i < 2000; ++i) {
      AWAIT(listed, stored(*store));
      now = std::move(listed);
      if (!now.contains(dropped.hash)) break;
      co_await kivo::sleep(5ms);
    }
    // Fails on a timeout, when `dropped` is still listed, and also if `kept` was collected.
    EXPECT_EQ(now, std::set<Hash>{kept.hash});
    close(store);  // would hang if the collector kept the store open
  });
}

}  // namespace
