// Observe and push served over real QUIC on loopback, and the failures a request stream must
// report instead of passing them off as success.
#include <gtest/gtest.h>

#include "base/log/setup.hpp"
#include "tests/blobs/provider_fixture.hpp"

namespace kivo::blobs {
namespace {

using test::ProviderRig;
using test::Response;
using test::ServedBlob;
using test::drain;
using test::next;
namespace ev = provider::events;

// The end is exclusive: chunk_range(0, 16) covers chunks 0 to 15, the first 16384 bytes.
ChunkRanges chunk_range(uint64_t a, uint64_t b) { return ChunkRanges::range(tree::ChunkNum(a), tree::ChunkNum(b)); }

// The verified items of `ranges` of `blob`, as a download hands them to the store.
std::vector<tree::TreeContentItem> items_of(const ServedBlob& blob, const ChunkRanges& ranges) {
  tree::VecBytesReader reader(blob.data);
  tree::ValidatedEncoder encoder(reader, blob.outboard, ranges);
  std::vector<tree::TreeContentItem> out;
  while (auto item = encoder.next()) {
    // Only parents and leaves are kept. The size does not travel as an item here, because
    // import_part gives it to import_tree when it opens the import.
    if (auto* p = std::get_if<tree::Parent>(&*item)) out.emplace_back(*p);
    else if (auto* l = std::get_if<tree::Leaf>(&*item)) out.emplace_back(*l);
  }
  return out;
}

// Imports part of a blob: opens the import with hash and size, streams the verified items, ends
// the item channel and returns the store's own answer. BrokenPipe stands for a command that was
// not sent or a reply that was dropped. `blob` is held by reference and must outlive the
// coroutine.
asio::awaitable<io::Result<void>> import_part(api::Store store, const ServedBlob& blob, ChunkRanges ranges) {
  auto starting = store.blobs().import_tree(blob.hash(), blob.size(), 32);
  auto started = co_await std::move(starting);
  if (!started) co_return io::fail(io::ErrorKind::BrokenPipe, "import not sent");
  auto [tx, rx] = std::move(*started);
  for (auto& item : items_of(blob, ranges)) {
    auto sending = tx.send(std::move(item));
    auto sent = co_await std::move(sending);
    // A failed send leaves the loop instead of returning, so the reply below is still read and can
    // say why the import ended.
    if (!sent) break;
  }
  // Assigning an empty sender drops the real one and so ends the item channel. This has to come
  // before waiting for the reply: an import that reads until its channel ends would otherwise
  // never answer.
  tx = mpsc::Sender<tree::TreeContentItem>();
  auto receiving = rx.recv();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return io::fail(io::ErrorKind::BrokenPipe, "import reply dropped");
  co_return std::move(*answer);
}

TEST(ProviderObserve, WholeStateFirstThenEachChangeUntilTheClientStops) {
  log::Capture capture(*log::Filter::parse("oruk_blobs::provider=debug"));
  auto [tx, rx] = mpsc::channel<ev::ProviderMessage>(32);
  ev::EventMask mask;
  mask.observe = ev::ObserveMode::Notify;
  ProviderRig rig(ev::EventSender(mask, tx));
  ServedBlob blob(test::seeded(100000, 21));
  // Rounds up, so a partly filled last chunk counts: 100000 bytes give (100000 + 1023) / 1024 = 98
  // chunks, numbered 0 to 97.
  const uint64_t chunks = (blob.size() + 1023) / 1024;
  // Chunks 0 to 15 are stored before the client connects, which makes the first observed item
  // predictable.
  ASSERT_TRUE(rig.run(import_part(rig.store(), blob, chunk_range(0, 16))));
  auto conn = rig.connect();

  struct Seen {
    std::vector<ObserveItem> items;
    ChunkRanges state;
  };
  // Everything the coroutine needs comes in as a parameter and nothing is captured, because
  // captures would live in the lambda object and not in the coroutine frame. The references stay
  // valid since rig.run returns only with the result.
  auto observe = [](ProviderRig& rig, net::Connection c, const ServedBlob& blob, uint64_t chunks) -> asio::awaitable<Seen> {
    Seen seen;
    auto opening = c.open_bi();
    auto bi = co_await std::move(opening);
    ObserveRequest req{blob.hash(), RangeSpec::all()};
    auto writing = bi->send.write(Bytes(test::stream_bytes(req)));
    co_await std::move(writing);
    auto finishing = bi->send.finish();
    co_await std::move(finishing);
    auto reading = test::read_observe_item(bi->recv);
    auto first = co_await std::move(reading);
    if (!first) co_return seen;
    seen.items.push_back(*first);
    seen.state = first->ranges;
    // Fill the rest while observing; every later item is a change against the one before.
    Executor ex = co_await asio::this_coro::executor;
    ChunkRanges rest = chunk_range(16, chunks);
    // The import is spawned, not awaited, so that it runs while the loop below reads the changes
    // it causes.
    auto filling = kivo::spawn(ex, import_part(rig.store(), blob, std::move(rest)));
    while (!seen.state.is_superset(chunk_range(0, chunks))) {
      auto more = test::read_observe_item(bi->recv);
      auto item = co_await std::move(more);
      if (!item) break;
      seen.items.push_back(*item);
      // A change lists the chunks whose presence flipped, so it is applied with xor: [0, 16) ^
      // [16, 32) gives [0, 32). Reporting a chunk a second time would remove it again and keep the
      // loop waiting.
      seen.state ^= item->ranges;
    }
    auto joining = filling.join();
    auto filled = co_await std::move(joining);
    // Two results are checked: that the task could be joined, and that the import inside it
    // succeeded.
    EXPECT_TRUE(filled && *filled);
    // The client ends the observation by stopping its receiving side, which the provider must log
    // as a closed observer and not as a failed stream.
    auto stopping = bi->recv.stop(0);
    co_await std::move(stopping);
    co_return seen;
  };
  Seen seen = rig.run(observe(rig, conn, blob, chunks));
  ASSERT_GE(seen.items.size(), 2u);
  EXPECT_EQ(seen.items[0].ranges, chunk_range(0, 16));
  EXPECT_TRUE(seen.state.is_superset(chunk_range(0, chunks)));
  for (size_t i = 1; i < seen.items.size(); ++i) EXPECT_FALSE(seen.items[i].ranges.is_empty() && seen.items[i].size == 0);

  // The request's (silent) update stream ends once the handler has returned.
  auto msg = rig.run(next(rx));
  ASSERT_TRUE(msg);
  auto* note = std::get_if<ev::msg::ObserveRequestReceivedNotify>(&*msg);
  ASSERT_NE(note, nullptr);
  // Draining waits for the end of the update channel, so the handler is done before the log is
  // searched. Checking the capture earlier would race with its last lines.
  EXPECT_TRUE(rig.run(drain(note->rx)).empty());
  EXPECT_TRUE(capture.contains("observer closed"));
  EXPECT_FALSE(capture.contains("stream failed"));
}

TEST(ProviderPush, AllowedPushIsStoredAndBadDataStopsTheStreamWithInternal) {
  auto [tx, rx] = mpsc::channel<ev::ProviderMessage>(32);
  ev::EventMask mask;
  mask.push = ev::RequestMode::NotifyLog;
  ProviderRig rig(ev::EventSender(mask, tx));
  auto conn = rig.connect();

  struct Pushed {
    Response response;
    // Stays empty when the server never stopped the stream.
    std::optional<uint64_t> stop;
  };
  auto pushing = [](net::Connection c, std::vector<uint8_t> bytes) -> asio::awaitable<Pushed> {
    Pushed out;
    auto opening = c.open_bi();
    auto bi = co_await std::move(opening);
    auto writing = bi->send.write(Bytes(std::move(bytes)));
    // The result of the write is not checked, because in the corrupt case the server may stop the
    // stream in the middle of it. The verdict comes from stopped() further down.
    co_await std::move(writing);
    auto finishing = bi->send.finish();
    co_await std::move(finishing);
    auto reading = test::read_response(bi->recv);
    out.response = co_await std::move(reading);
    auto waiting = bi->send.stopped();
    auto stopped = co_await std::move(waiting);
    if (stopped) out.stop = *stopped;
    co_return out;
  };

  for (bool corrupt : {false, true}) {
    // The bad blob is large and damaged near its start, so the server fails it while the client
    // is still sending and the client learns the stop code.
    ServedBlob blob(test::seeded(corrupt ? (8u << 20) : 40000u, corrupt ? 31 : 32));
    PushRequest push{blob.hash(), ChunkRangesSeq::from_ranges({ChunkRanges::all()})};
    std::vector<uint8_t> bytes = test::stream_bytes(push);
    auto data = blob.encode(ChunkRanges::all());
    // The first 8 bytes carry the size. Flipping one bit 100 bytes behind them leaves the size
    // intact and damages only the data that is verified against the hash.
    if (corrupt) data[8 + 100] ^= 1;
    bytes.insert(bytes.end(), data.begin(), data.end());
    Pushed p = rig.run(pushing(conn, bytes));
    EXPECT_TRUE(p.response.data.empty());

    auto msg = rig.run(next(rx));
    ASSERT_TRUE(msg);
    auto* note = std::get_if<ev::msg::PushRequestReceivedNotify>(&*msg);
    ASSERT_NE(note, nullptr);
    auto updates = rig.run(drain(note->rx));
    // Each push yields a single update, its final outcome: Completed or Aborted.
    ASSERT_EQ(updates.size(), 1u);
    auto status = rig.run(rig.store().blobs().status(blob.hash()));
    ASSERT_TRUE(status);
    if (corrupt) {
      // Never a silent success: the request fails and the requester learns it.
      EXPECT_EQ(p.stop, 3u);
      EXPECT_TRUE(updates[0].get_if<ev::RequestUpdate::Aborted>());
      // Data verified before the damage may have been kept, so the test rules out only a complete
      // blob and does not demand an absent one.
      EXPECT_FALSE(std::holds_alternative<api::proto::BlobStatus::Complete>(status->value));
    } else {
      EXPECT_EQ(p.stop, std::nullopt);
      auto* done = updates[0].get_if<ev::RequestUpdate::Completed>();
      ASSERT_NE(done, nullptr);
      EXPECT_EQ(done->stats.other_bytes_read, compact::encoded_size(push));
      // The payload of a push flows towards the provider, so nothing counts as sent.
      EXPECT_EQ(done->stats.payload_bytes_sent, 0u);
      ASSERT_TRUE(std::holds_alternative<api::proto::BlobStatus::Complete>(status->value));
      auto stored = rig.run(rig.store().blobs().get_bytes(blob.hash()));
      ASSERT_TRUE(stored);
      EXPECT_EQ(std::vector<uint8_t>(stored->begin(), stored->end()), blob.data);
    }
  }
}

// A stand-in store whose exports send a size and one leaf and then end without their done item.
asio::awaitable<void> cut_short_exports(mpsc::Receiver<api::proto::Command> commands) {
  for (;;) {
    auto receiving = commands.recv();
    auto command = co_await std::move(receiving);
    if (!command) co_return;
    auto* exp = std::get_if<api::proto::Msg<api::proto::ExportTreeRequest>>(&*command);
    // Commands other than tree exports are dropped without an answer.
    if (!exp) continue;
    // The announced size is 1 << 20 = 1048576 bytes, while the one leaf that follows brings 16384,
    // so the export is plainly short.
    tree::EncodedItem size = tree::EncodedSize{1 << 20};
    auto s1 = exp->tx.send(std::move(size));
    co_await std::move(s1);
    tree::EncodedItem leaf = tree::Leaf{0, Bytes(std::vector<uint8_t>(16384, 7))};
    // After this send the pass ends and `command` is destroyed together with its sender, which
    // closes the export's channel without a done item.
    auto s2 = exp->tx.send(std::move(leaf));
    co_await std::move(s2);
  }
}

TEST(ProviderStream, ExportEndingBeforeItsDoneItemResetsTheStreamAndAborts) {
  auto [tx, rx] = mpsc::channel<ev::ProviderMessage>(32);
  ev::EventMask mask;
  mask.get = ev::RequestMode::NotifyLog;
  mask.get_many = ev::RequestMode::NotifyLog;
  auto [ctx, crx] = mpsc::channel<api::proto::Command>(8);
  api::Store stand_in{api::StoreClient(ctx)};
  ProviderRig rig(ev::EventSender(mask, tx), stand_in);
  auto answering = kivo::spawn(rig.loop().executor(), cut_short_exports(std::move(crx)));
  auto conn = rig.connect();

  GetManyRequest two{{Hash::make("a"), Hash::make("b")}, ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all()})};
  Response r = rig.request(conn, test::stream_bytes(two));
  // Without the check the second blob's header would follow the first blob's cut-off data.
  EXPECT_EQ(r.reset, 3u);
  auto msg = rig.run(next(rx));
  ASSERT_TRUE(msg);
  auto* note = std::get_if<ev::msg::GetManyRequestReceivedNotify>(&*msg);
  ASSERT_NE(note, nullptr);
  auto updates = rig.run(drain(note->rx));
  ASSERT_FALSE(updates.empty());
  EXPECT_TRUE(updates.back().get_if<ev::RequestUpdate::Aborted>());
  size_t started = 0;
  // Adds 1 for each Started update. A total of 1 shows that the second blob was never begun.
  for (const auto& u : updates) started += u.get_if<ev::RequestUpdate::Started>() != nullptr;
  EXPECT_EQ(started, 1u);
  // `ctx` is still alive here and keeps the command channel open, so the answering loop would not
  // end by itself.
  answering.abort();
}

}  // namespace
}  // namespace kivo::blobs
