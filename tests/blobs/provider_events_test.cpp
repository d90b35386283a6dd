// What the serving side reports to its event consumer, and how the consumer's refusals reach the
// peer, over real QUIC on loopback.
#include <gtest/gtest.h>

#include "tests/blobs/provider_fixture.hpp"

namespace kivo::blobs {
namespace {

using test::ProviderRig;
using test::Response;
using test::ServedBlob;
using test::drain;
using test::next;
namespace ev = provider::events;

// Attaches an event consumer to a real provider and checks both directions of that link: what the
// consumer is told about connections and requests, and what the client sees when the consumer
// refuses. Each test gives the rig a sender from its Consumer, acts as the client and reads
// messages from the receiver. A get message carries a receiver for that request's updates, while
// an intercepted message carries a reply sender for the verdict. The Consumer is declared before
// the rig, so the rig's destructor joins the serving tasks while the receiver still exists.
struct Consumer {
  Consumer() : Consumer(mpsc::channel<ev::ProviderMessage>(32)) {}
  explicit Consumer(std::pair<mpsc::Sender<ev::ProviderMessage>, mpsc::Receiver<ev::ProviderMessage>> ends)
      : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
  mpsc::Sender<ev::ProviderMessage> tx;
  mpsc::Receiver<ev::ProviderMessage> rx;
};

uint64_t encoded_size(const GetRequest& r) { return compact::encoded_size(r); }

TEST(ProviderEvents, ShareMaskReportsConnectEachGetAndCloseOnly) {
  // Events are read only after the connection is over, so the five expected messages (one connect,
  // three gets, one close) have to fit in the channel's 32 slots.
  Consumer consumer;
  ProviderRig rig(ev::EventSender(ev::EventMask::share(), consumer.tx));
  ServedBlob blob(test::seeded(100000, 5));
  rig.add(blob.data);
  auto conn = rig.connect();

  // Three gets on streams 0, 1, 2, then one request of each kind that must stay unreported.
  std::vector<uint8_t> encoded = blob.encode(ChunkRanges::all());
  GetRequest get = GetRequest::blob(blob.hash());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.request(conn, test::stream_bytes(get)).data, encoded);
  GetManyRequest many{{blob.hash()}, ChunkRangesSeq::from_ranges({ChunkRanges::all()})};
  EXPECT_EQ(rig.request(conn, test::stream_bytes(many)).data, encoded);
  PushRequest push{blob.hash(), ChunkRangesSeq::from_ranges({ChunkRanges::all()})};
  EXPECT_EQ(rig.request(conn, test::stream_bytes(push)).reset, 1u);
  // The connection and hash are parameters, not captures, because a coroutine copies by-value
  // parameters into its own frame, while captures stay in the lambda object.
  auto observe_once = [](net::Connection c, Hash h) -> asio::awaitable<std::optional<ObserveItem>> {
    auto opening = c.open_bi();
    auto bi = co_await std::move(opening);
    ObserveRequest req{h, RangeSpec::all()};
    auto writing = bi->send.write(Bytes(test::stream_bytes(req)));
    co_await std::move(writing);
    auto finishing = bi->send.finish();
    co_await std::move(finishing);
    auto reading = test::read_observe_item(bi->recv);
    auto item = co_await std::move(reading);
    co_return item;
  };
  auto first = rig.run(observe_once(conn, blob.hash()));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, blob.size());

  conn.close(0, "done");
  // With the server's task joined, its events are already queued, so the try_recv at the end can
  // show that nothing else was sent.
  rig.wait_served();

  auto connected = rig.run(next(consumer.rx));
  ASSERT_TRUE(connected);
  auto* hello = std::get_if<ev::msg::ClientConnectedNotify>(&*connected);
  ASSERT_NE(hello, nullptr) << "index " << connected->index();
  const uint64_t connection_id = hello->inner.value.connection_id;
  ASSERT_TRUE(hello->inner.value.endpoint_id);
  EXPECT_EQ(*hello->inner.value.endpoint_id, rig.client_endpoint().id());

  for (uint64_t i = 0; i < 3; ++i) {
    auto msg = rig.run(next(consumer.rx));
    ASSERT_TRUE(msg);
    auto* got = std::get_if<ev::msg::GetRequestReceivedNotify>(&*msg);
    ASSERT_NE(got, nullptr) << "index " << msg->index();
    EXPECT_EQ(got->inner.value.connection_id, connection_id);
    EXPECT_EQ(got->inner.value.request_id, i);
    EXPECT_EQ(got->inner.value.request, get);
    auto updates = rig.run(drain(got->rx));
    // Three is the least possible: Started, one Progress, Completed. The loop below covers indexes
    // 1 to size - 2, so with three updates it checks index 1 alone.
    ASSERT_GE(updates.size(), 3u);
    EXPECT_EQ(updates.front(), (ev::RequestUpdate{ev::RequestUpdate::Started{0, blob.hash(), blob.size()}}));
    for (size_t k = 1; k + 1 < updates.size(); ++k) ASSERT_TRUE(updates[k].get_if<ev::RequestUpdate::Progress>());
    EXPECT_EQ(updates[updates.size() - 2].get_if<ev::RequestUpdate::Progress>()->end_offset, blob.size());
    auto* done = updates.back().get_if<ev::RequestUpdate::Completed>();
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->stats.payload_bytes_sent, blob.size());
    // What the encoding holds beyond the 100000 data bytes, the 8-byte size and the tree's hashes,
    // counts as other bytes.
    EXPECT_EQ(done->stats.other_bytes_sent, encoded.size() - blob.size());
    EXPECT_EQ(done->stats.other_bytes_read, encoded_size(get));
  }

  auto bye = rig.run(next(consumer.rx));
  ASSERT_TRUE(bye);
  auto* closed = std::get_if<ev::msg::ConnectionClosed>(&*bye);
  ASSERT_NE(closed, nullptr) << "index " << bye->index();
  EXPECT_EQ(closed->inner.connection_id, connection_id);
  auto more = consumer.rx.try_recv();
  // GoogleTest evaluates the streamed text only when the check fails, so more is dereferenced only
  // if it holds an event.
  EXPECT_FALSE(more) << "unexpected event " << more->index();
}

TEST(ProviderEvents, GetAbortedWhenTheClientStopsReading) {
  Consumer consumer;
  ProviderRig rig(ev::EventSender(ev::EventMask::share(), consumer.tx));
  // 16 << 20 is 16 MiB against the 1 KiB the client reads, so the server should still be writing
  // when the stop arrives. A small blob could be sent whole and end in Completed.
  ServedBlob blob(test::seeded(16 << 20, 6));
  rig.add(blob.data);
  auto conn = rig.connect();
  auto stop_early = [](net::Connection c, std::vector<uint8_t> bytes) -> asio::awaitable<void> {
    auto opening = c.open_bi();
    auto bi = co_await std::move(opening);
    auto writing = bi->send.write(Bytes(std::move(bytes)));
    co_await std::move(writing);
    auto finishing = bi->send.finish();
    co_await std::move(finishing);
    std::vector<uint8_t> buf(1024);
    auto reading = bi->recv.read_exact(buf);
    auto read = co_await std::move(reading);
    EXPECT_TRUE(read);
    auto stopping = bi->recv.stop(0);
    co_await std::move(stopping);
  };
  rig.run(stop_early(conn, test::stream_bytes(GetRequest::blob(blob.hash()))));
  auto hello = rig.run(next(consumer.rx));
  ASSERT_TRUE(hello && std::holds_alternative<ev::msg::ClientConnectedNotify>(*hello));
  auto msg = rig.run(next(consumer.rx));
  ASSERT_TRUE(msg);
  auto* got = std::get_if<ev::msg::GetRequestReceivedNotify>(&*msg);
  ASSERT_NE(got, nullptr);
  auto updates = rig.run(drain(got->rx));
  ASSERT_GE(updates.size(), 2u);
  EXPECT_TRUE(updates.front().get_if<ev::RequestUpdate::Started>());
  auto* aborted = updates.back().get_if<ev::RequestUpdate::Aborted>();
  ASSERT_NE(aborted, nullptr);
  EXPECT_LT(aborted->stats.payload_bytes_sent, blob.size());
  for (const auto& u : updates) EXPECT_FALSE(u.get_if<ev::RequestUpdate::Completed>());
}

struct RefusalCase {
  std::optional<ev::AbortReason> reason;  // nullopt: the verdict channel is dropped unanswered
  uint64_t code;
  std::string text;
};

TEST(ProviderEvents, RefusedConnectionIsClosedWithTheCodeAndNoCloseEvent) {
  const std::vector<RefusalCase> cases = {{ev::AbortReason::Permission, 1, "permission"},
                                          {ev::AbortReason::Limit, 2, "limit"},
                                          {std::nullopt, 3, "internal"}};
  for (const auto& c : cases) {
    Consumer consumer;
    ev::EventMask mask = ev::EventMask::share();
    // Intercept turns the connect notice into a question: the message is ClientConnected with a
    // reply sender, not ClientConnectedNotify.
    mask.connected = ev::ConnectMode::Intercept;
    ProviderRig rig(ev::EventSender(mask, consumer.tx));
    // The connection is established before the serving task asks for a verdict, so connect()
    // succeeds even here and the refusal shows up as a close.
    auto conn = rig.connect();
    auto asked = rig.run(next(consumer.rx));
    ASSERT_TRUE(asked);
    auto* ask = std::get_if<ev::msg::ClientConnected>(&*asked);
    ASSERT_NE(ask, nullptr);
    if (c.reason) {
      auto verdict = ask->tx.send(std::unexpected(*c.reason));
      static_cast<void>(verdict);
    } else {
      // Resetting the optional destroys the message and its reply sender, so the server gets no
      // verdict and closes with 3. The pointer ask is dangling from here on.
      asked.reset();
    }
    auto why = rig.run(conn.closed());
    EXPECT_EQ(why.kind(), net::ConnectionError::Kind::ApplicationClosed) << c.text;
    EXPECT_EQ(why.code(), c.code);
    EXPECT_EQ(why.reason(), c.text);
    rig.wait_served();
    EXPECT_FALSE(consumer.rx.try_recv()) << c.text << ": no ConnectionClosed after a refusal";
  }
}

TEST(ProviderEvents, ThrottleRefusalResetsWithItsCodeAfterTheFirstLeaf) {
  Consumer consumer;
  ev::EventMask mask;
  mask.throttle = ev::ThrottleMode::Intercept;
  ProviderRig rig(ev::EventSender(mask, consumer.tx));
  ServedBlob blob(test::seeded(200000, 8));
  rig.add(blob.data);
  auto conn = rig.connect();
  auto refuse = [](mpsc::Receiver<ev::ProviderMessage>& rx) -> asio::awaitable<uint64_t> {
    auto receiving = rx.recv();
    auto msg = co_await std::move(receiving);
    auto* step = std::get_if<ev::msg::Throttle>(&*msg);
    // This is EXPECT with an explicit co_return because the ASSERT macros use a plain return,
    // which a coroutine may not contain.
    EXPECT_NE(step, nullptr);
    if (!step) co_return 0;
    uint64_t size = step->inner.size;
    auto sent = step->tx.send(std::unexpected(ev::AbortReason::Limit));
    static_cast<void>(sent);
    co_return size;
  };
  // The refusal has to run alongside the request: request() blocks until the answer ends, and the
  // server waits for the verdict before it goes on.
  auto refusing = kivo::spawn(rig.loop().executor(), refuse(consumer.rx));
  Response r = rig.request(conn, test::stream_bytes(GetRequest::blob(blob.hash())));
  EXPECT_EQ(r.reset, 2u);
  auto joining = [](JoinHandle<uint64_t> h) -> asio::awaitable<uint64_t> {
    auto j = co_await h.join();
    co_return j ? *j : 0;
  };
  // 16384 is the first leaf of the 200000-byte blob, so the question covers one leaf, not the
  // whole blob. A wrong message or a failed join yields 0 and fails here too.
  EXPECT_EQ(rig.run(joining(std::move(refusing))), 16384u);
}

}  // namespace
}  // namespace kivo::blobs
