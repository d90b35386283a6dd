// Streams over real QUIC on loopback: reads, ends, resets, stops, drops and flow control.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

namespace kivo::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test::AsyncLoop;
using test::LoopbackPair;

// Deterministic content: byte i of a test stream.
uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// The content depends on the absolute position in the stream, so a reader can check a chunk of any
// size from its offset alone.
Bytes pattern_bytes(uint64_t from, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = pattern(from + i);
  return Bytes(std::move(v));
}

// Suspends the coroutine instead of blocking the thread, so the connections on the same loop keep
// running. It can also be cancelled, which the races built with || below rely on.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A connected pair on a loop, torn down at the end of the test.
struct Fixture {
  explicit Fixture(EndpointOptions server = {}, EndpointOptions client = {})
      : pair(loop.executor(), server, client), ends(loop.run(pair.connected())) {}
  // Runs before the members are destroyed, while the loop can still drive the close.
  ~Fixture() { loop.run(pair.close()); }
  // Must stay the first member: members are initialised in the order they are declared, and both
  // pair and ends use the loop in their initialisers. It is also destroyed last.
  AsyncLoop loop;
  LoopbackPair pair;
  test::ConnectedPair ends;
};

// How the sender ends a stream after its bytes.
enum class End { Finish, Reset };

// What the sender does and what a read of exactly 8 bytes must then give.
struct ExactReadCase {
  const char* name;
  std::string sent;
  End end;
  std::optional<io::ErrorKind> error;  // nullopt: the read of 8 bytes succeeds
};

class ExactRead : public testing::TestWithParam<ExactReadCase> {};

// An end before the first byte is UnexpectedEof and an end after 1 to 7 bytes is InvalidData, so a
// caller reading fixed-size records can tell a stream that stopped between records from one cut
// short inside a record.
TEST_P(ExactRead, TellsAnEndBeforeTheFirstByteFromAnEndInside) {
  const auto& c = GetParam();
  Fixture f;
  auto result = f.loop.run([&]() -> asio::awaitable<io::Result<Bytes>> {
    auto bi = co_await f.ends.client.open_bi();
    EXPECT_TRUE(bi);
    // With nothing to send, the write is skipped, and the finish or reset alone makes the stream
    // known to the peer.
    if (!c.sent.empty()) EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from(c.sent)));
    if (c.end == End::Finish) EXPECT_TRUE(co_await bi->send.finish());
    else EXPECT_TRUE(co_await bi->send.reset(7));
    auto peer = co_await f.ends.server.accept_bi();
    EXPECT_TRUE(peer);
    co_return co_await peer->recv.read_bytes_exact(8);
  }());
  if (!c.error) {
    ASSERT_TRUE(result) << result.error().report();
    // Of the ten bytes in MoreThanEnough the read returns "abcdefgh"; the surplus is not an error.
    EXPECT_EQ(test::text(*result), c.sent.substr(0, 8));
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), *c.error) << result.error().report();
  if (c.end == End::Reset) {
    EXPECT_EQ(reset_code(result.error()), 7u);
  } else {
    EXPECT_FALSE(result.error().has_message());  // the kinds alone carry the meaning
  }
}

// Three and seven bytes lie inside the 8-byte read, seven being the last length that is too short.
// A reset gives ConnectionReset whether or not bytes came before it, unlike a finish, where that
// decides the kind.
INSTANTIATE_TEST_SUITE_P(
    Streams, ExactRead,
    testing::Values(ExactReadCase{"EndBeforeFirstByte", "", End::Finish, io::ErrorKind::UnexpectedEof},
                    ExactReadCase{"EndAfterThreeBytes", "abc", End::Finish, io::ErrorKind::InvalidData},
                    ExactReadCase{"EndAfterSevenBytes", "abcdefg", End::Finish, io::ErrorKind::InvalidData},
                    ExactReadCase{"ExactlyEnough", "abcdefgh", End::Finish, std::nullopt},
                    ExactReadCase{"MoreThanEnough", "abcdefghij", End::Finish, std::nullopt},
                    ExactReadCase{"ResetBeforeAnything", "", End::Reset, io::ErrorKind::ConnectionReset},
                    ExactReadCase{"ResetAfterSomeBytes", "abc", End::Reset, io::ErrorKind::ConnectionReset}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, ReadsUpToAnEndReturnWhatArrived) {
  Fixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    auto bi = co_await f.ends.client.open_bi();
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("abcd")));
    EXPECT_TRUE(co_await bi->send.finish());
    auto peer = co_await f.ends.server.accept_bi();
    // Asks for 10 bytes and gets the 4 there are: unlike read_bytes_exact, a short result at the
    // end is a success.
    auto four = co_await peer->recv.read_bytes(10);
    EXPECT_TRUE(four && test::text(*four) == "abcd");
    // The end can be read again and again. Each way of reading tells it differently: empty bytes
    // here, a count of 0 from read, and an empty optional from read_chunk.
    auto none = co_await peer->recv.read_bytes(10);
    EXPECT_TRUE(none && none->empty());
    std::array<uint8_t, 4> buf{};
    auto n = co_await peer->recv.read(buf);
    EXPECT_TRUE(n && *n == 0);
    auto chunk = co_await peer->recv.read_chunk(100);
    // The outer test is for success and the inner one for the end of the stream; mixing them up
    // would take an error for an end.
    EXPECT_TRUE(chunk && !*chunk);
    // Stopping a stream that was read to its end is an error of its own kind.
    auto stop = co_await peer->recv.stop(1);
    EXPECT_TRUE(!stop && stop.error().kind() == io::ErrorKind::NotConnected);
  }());
}

TEST(Stream, ReadToEndAcceptsExactlyTheLimitAndRefusesOneByteMore) {
  Fixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    // Both sizes use the same connection, each on its own stream, so the first transfer also shows
    // that it leaves the connection usable for the second.
    for (size_t size : {size_t(1000), size_t(1001)}) {
      auto bi = co_await f.ends.client.open_bi();
      EXPECT_TRUE(co_await bi->send.write(pattern_bytes(0, size)));
      EXPECT_TRUE(co_await bi->send.finish());
      auto peer = co_await f.ends.server.accept_bi();
      auto all = co_await peer->recv.read_to_end(1000);
      if (size == 1000) {
        EXPECT_TRUE(all && *all == pattern_bytes(0, 1000));
      } else {
        // Going over the limit is an error, not a result cut to 1000 bytes.
        EXPECT_TRUE(!all && all.error().kind() == io::ErrorKind::InvalidData);
      }
    }
  }());
}

TEST(Stream, ResetCodeReachesTheReader) {
  Fixture f;
  auto err = f.loop.run([&]() -> asio::awaitable<io::Error> {
    auto bi = co_await f.ends.client.open_bi();
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("partial")));
    // A reset gives up on data that was not delivered, so the reader may or may not have received
    // "partial"; its read fails either way.
    EXPECT_TRUE(co_await bi->send.reset(77));
    // Writing or finishing after the reset is refused.
    auto again = co_await bi->send.reset(78);
    // NotConnected means this side has already ended its half, as opposed to BrokenPipe, which
    // reports a stop by the peer.
    EXPECT_TRUE(!again && again.error().kind() == io::ErrorKind::NotConnected);
    auto write = co_await bi->send.write(Bytes::copy_from("more"));
    EXPECT_TRUE(!write && write.error().kind() == io::ErrorKind::NotConnected);
    auto peer = co_await f.ends.server.accept_bi();
    auto r = co_await peer->recv.read_to_end(1 << 20);
    EXPECT_FALSE(r);
    // The default error stands in when the read wrongly succeeds, so the coroutine still has
    // something to return.
    co_return r ? io::Error() : r.error();
  }());
  EXPECT_EQ(err.kind(), io::ErrorKind::ConnectionReset);
  EXPECT_EQ(reset_code(err), 77u);
}

TEST(Stream, StopCodeReachesTheWriter) {
  Fixture f;
  auto [stopped, write] = f.loop.run(
      [&]() -> asio::awaitable<std::tuple<io::Result<std::optional<uint64_t>>, io::Result<void>>> {
        auto bi = co_await f.ends.client.open_bi();
        EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("request that will not be read")));
        auto peer = co_await f.ends.server.accept_bi();
        // Stopping the receiving half asks the peer to stop sending and carries code 9; the
        // server's own sending half stays open and is finished separately.
        EXPECT_TRUE(co_await peer->recv.stop(9));
        EXPECT_TRUE(co_await peer->send.finish());
        // The client reads the server's (empty) answer to its end: then the whole stream is over
        // and the stop's code is known.
        auto answer = co_await bi->recv.read_to_end(100);
        EXPECT_TRUE(answer && answer->empty());
        // The outer result says whether the wait worked; the optional inside holds the peer's
        // code, or nothing if the peer never stopped the stream.
        auto s = co_await bi->send.stopped();
        auto w = co_await bi->send.write(Bytes::copy_from("more"));
        co_return std::tuple{s, w};
      }());
  ASSERT_TRUE(stopped) << stopped.error().report();
  EXPECT_EQ(*stopped, std::optional<uint64_t>(9));
  ASSERT_FALSE(write);
  // The same code arrives by two routes: as the value of stopped() and inside the error of a later
  // write.
  EXPECT_EQ(write.error().kind(), io::ErrorKind::BrokenPipe);
  EXPECT_EQ(stop_code(write.error()), 9u);
}

TEST(Stream, StoppedSaysNothingWhenTheStreamWasFinishedAndAcknowledged) {
  Fixture f;
  auto stopped = f.loop.run([&]() -> asio::awaitable<io::Result<std::optional<uint64_t>>> {
    auto bi = co_await f.ends.client.open_bi();
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("all of it")));
    EXPECT_TRUE(co_await bi->send.finish());
    // A second finish is refused on this side and does not disturb the first: the reader still
    // gets all the bytes below.
    auto finish_again = co_await bi->send.finish();
    EXPECT_TRUE(!finish_again && finish_again.error().kind() == io::ErrorKind::NotConnected);
    auto peer = co_await f.ends.server.accept_bi();
    auto all = co_await peer->recv.read_to_end(100);
    EXPECT_TRUE(all && test::text(*all) == "all of it");
    co_return co_await bi->send.stopped();
  }());
  ASSERT_TRUE(stopped) << stopped.error().report();
  // A success with no code in it: the stream ended by the finish, not by a stop.
  EXPECT_FALSE(*stopped);
}

TEST(Stream, DroppedHalvesEndTheirSidesCleanly) {
  Fixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    auto bi = co_await f.ends.client.open_bi();
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("last words")));
    {
      // Moved into an inner scope so that the destructor runs at the closing brace, before the
      // server reads. The drop acts as a finish: the bytes already written still arrive, followed
      // by a normal end.
      SendStream dropped = std::move(bi->send);  // neither finished nor reset
    }
    auto peer = co_await f.ends.server.accept_bi();
    auto all = co_await peer->recv.read_to_end(100);
    EXPECT_TRUE(all) << all.error().report();
    EXPECT_EQ(all ? test::text(*all) : "", "last words");
    // The server drops both halves unread and unwritten: its answer ends normally and the
    // client hears that its own half was stopped with code 0.
    auto [send, recv] = std::move(*peer);
    {
      SendStream s = std::move(send);
      RecvStream r = std::move(recv);
    }
    auto answer = co_await bi->recv.read_to_end(100);
    // An empty answer rather than an error shows that the server's dropped sending half ended as a
    // finish, not as a reset.
    EXPECT_TRUE(answer && answer->empty());
  }());
}

TEST(Stream, DroppingUnreadStreamsGivesTheirCreditBack) {
  // A connection window of two stream windows: two streams dropped with a full window each
  // would leave nothing for a third unless their credit comes back.
  EndpointOptions small;
  small.transport.stream_receive_window = 256 * 1024;
  // Exactly twice the stream window: 2 x 262144 = 524288 bytes, all of which the two unread
  // streams can use up.
  small.transport.receive_window = 512 * 1024;
  Fixture f(small, small);
  auto received = f.loop.run([&]() -> asio::awaitable<uint64_t> {
    // Both handles go out of scope at the end of each round, and that is where the stream is
    // dropped with nearly all of its 256 KiB unread.
    for (int i = 0; i < 2; ++i) {
      auto bi = co_await f.ends.client.open_bi();
      EXPECT_TRUE(co_await bi->send.write(pattern_bytes(0, 256 * 1024)));
      auto peer = co_await f.ends.server.accept_bi();
      // Wait until the window's worth has arrived, then drop the stream unread.
      std::array<uint8_t, 1> first{};
      // One byte proves that the stream has arrived; the pause after it gives the rest of the
      // window time to follow.
      EXPECT_TRUE(co_await peer->recv.read_exact(first));
      co_await sleep_for(std::chrono::milliseconds(20));
    }
    auto bi = co_await f.ends.client.open_bi();
    auto peer_task = [&]() -> asio::awaitable<uint64_t> {
      auto peer = co_await f.ends.server.accept_bi();
      // The limit of 8 MiB is twice what is sent, so it cannot be the reason for a failure here.
      auto all = co_await peer->recv.read_to_end(8 << 20);
      EXPECT_TRUE(all) << all.error().report();
      co_return all ? all->size() : 0;
    };
    auto sender = [&]() -> asio::awaitable<void> {
      // Eight times the connection window, so this write cannot complete unless the peer reads at
      // the same time and credit keeps coming back.
      EXPECT_TRUE(co_await bi->send.write(pattern_bytes(0, 4 << 20)));
      EXPECT_TRUE(co_await bi->send.finish());
    };
    // Turns a stall into a failed expectation instead of a test that hangs.
    auto guard = [&]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::seconds(30)); };
    // Index 0 means that the sender and the reader both finished, and index 1 that the guard ran
    // out first. The sender returns nothing, so the value at index 0 is just the byte count.
    auto r = co_await ((sender() && peer_task()) || guard());
    EXPECT_EQ(r.index(), 0u) << "the third stream stalled: credit was not returned";
    co_return r.index() == 0 ? std::get<0>(r) : 0;
  }());
  EXPECT_EQ(received, uint64_t(4) << 20);
}

TEST(Stream, RequestIdsCountThePeersStreams) {
  Fixture f;
  auto ids = f.loop.run([&]() -> asio::awaitable<std::vector<uint64_t>> {
    std::vector<BiStream> opened;
    for (int i = 0; i < 3; ++i) {
      auto bi = co_await f.ends.client.open_bi();
      EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("x")));
      // Keeps the streams alive past the loop; dropping them here would end their halves while the
      // server is still accepting.
      opened.push_back(std::move(*bi));
    }
    std::vector<uint64_t> out;
    for (int i = 0; i < 3; ++i) {
      auto peer = co_await f.ends.server.accept_bi();
      EXPECT_EQ(peer->recv.id(), peer->send.id());
      // The low two bits of a QUIC stream id tell who opened it and whether it goes both ways. The
      // client's two-way streams have ids 0, 4 and 8, which shift down to 0, 1 and 2.
      out.push_back(peer->recv.id() >> 2);
    }
    std::sort(out.begin(), out.end());
    co_return out;
  }());
  // Which arrives first is up to the network; the ids say which request each one is.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 1, 2}));
}

TEST(Stream, ACancelledReadLeavesTheStreamUsable) {
  Fixture f;
  f.loop.run([&]() -> asio::awaitable<void> {
    auto bi = co_await f.ends.client.open_bi();
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("a")));
    auto peer = co_await f.ends.server.accept_bi();
    std::array<uint8_t, 1> first{};
    // Takes the one byte sent so far, so the next read has nothing to return and has to wait.
    EXPECT_TRUE(co_await peer->recv.read_exact(first));
    // Nothing more is on its way: the timer wins and the read is cancelled.
    auto raced = co_await (peer->recv.read_chunk(10) || sleep_for(std::chrono::milliseconds(50)));
    EXPECT_EQ(raced.index(), 1u);
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("bc")));
    EXPECT_TRUE(co_await bi->send.finish());
    auto rest = co_await peer->recv.read_to_end(10);
    // The cancelled read must neither swallow the bytes that came after it nor leave the stream in
    // an error state.
    EXPECT_TRUE(rest && test::text(*rest) == "bc");
  }());
}

TEST(Stream, LargeTransfersArriveIntactBothWaysAtOnce) {
  Fixture f;
  constexpr uint64_t kTotal = 40ull << 20;  // beyond every window
  auto [sent_ok, echoed] = f.loop.run([&]() -> asio::awaitable<std::tuple<bool, uint64_t>> {
    auto bi = co_await f.ends.client.open_bi();
    auto writer = [&]() -> asio::awaitable<bool> {
      // Writes of many sizes, small ones included, sharing one buffer.
      Bytes all = pattern_bytes(0, kTotal);
      uint64_t at = 0;
      // One round of these sizes is 4277433 bytes, so the transfer takes nine full rounds and most
      // of a tenth. The final write is cut from 3 MiB to the 2314438 bytes that remain.
      size_t sizes[] = {1, 7, 1200, 16384, 65537, 1 << 20, 3 << 20};
      for (size_t i = 0; at < kTotal; ++i) {
        size_t n = std::min<uint64_t>(sizes[i % std::size(sizes)], kTotal - at);
        if (!co_await bi->send.write(all.slice(at, at + n))) co_return false;
        at += n;
      }
      co_return (co_await bi->send.finish()).has_value();
    };
    auto echo = [&]() -> asio::awaitable<void> {
      auto peer = co_await f.ends.server.accept_bi();
      for (;;) {
        auto chunk = co_await peer->recv.read_chunk(100000);
        // Leaves on an error as well as at the end of the stream; a short echo then shows in the
        // reader's count.
        if (!chunk || !*chunk) break;
        if (!co_await peer->send.write(**chunk)) break;
      }
      EXPECT_TRUE(co_await peer->send.finish());
    };
    auto reader = [&]() -> asio::awaitable<uint64_t> {
      uint64_t at = 0;
      // A size that matches none of the writer's, so reads start and stop in the middle of written
      // pieces.
      std::vector<uint8_t> buf(12345);
      for (;;) {
        auto n = co_await bi->recv.read(buf);
        if (!n || *n == 0) break;
        for (size_t i = 0; i < *n; ++i)
          if (buf[i] != pattern(at + i)) {
            ADD_FAILURE() << "byte " << at + i << " differs";
            // Returns the position before this read, which is less than kTotal, so the final count
            // fails as well.
            co_return at;
          }
        at += *n;
      }
      co_return at;
    };
    // The three must run together: with 40 MiB on the way, a writer that ran alone would fill the
    // windows and wait for good. The echo returns nothing, which leaves the writer's flag and the
    // reader's count as the pair.
    auto r = co_await (writer() && echo() && reader());
    co_return std::move(r);
  }());
  EXPECT_TRUE(sent_ok);
  EXPECT_EQ(echoed, kTotal);
}

}  // namespace
}  // namespace kivo::net
