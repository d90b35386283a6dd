// The stream traits over the in-memory stream pair: exact reads and their two kinds of end, the
// whole-message reads, and the stop / reset / finish / stopped behaviour that the blob code
// relies on of every implementation.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blobs/src/util/stream.hpp"
#include "blobs/src/util/stream/memory.hpp"
#include "tests/blobs/stream_fixtures.hpp"
#include "tests/support/byte_text.hpp"
#include "tree/src/io/fsm.hpp"

namespace kivo::blobs {
namespace {

using test::run;
using test::spawn;
using kivo::test::bytes_of;

static_assert(tree::ExactReader<RecvStreamReader>, "the decoder reads through the stream reader");

// A stream whose peer has written `bytes` and then finished (or not). The window holds them all.
struct Loaded {
  StreamPair near;  // reads what `far` wrote
  StreamPair far;
};
asio::awaitable<Loaded> loaded(std::vector<uint8_t> bytes, bool finish = true) {
  auto [near, far] = memory_stream_pair(co_await asio::this_coro::executor, std::max(bytes.size(), kMemoryStreamWindow));
  if (!bytes.empty()) EXPECT_TRUE(co_await far.send->send_bytes(Bytes(std::move(bytes))));
  if (finish) EXPECT_TRUE(co_await far.send->finish());
  co_return Loaded{std::move(near), std::move(far)};
}

TEST(Stream, RecvBytesStopsAtTheEndOrTheCount) {
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    auto s = co_await loaded(bytes_of("01 02 03 04"));
    auto got = co_await s.near.recv->recv_bytes(10);
    EXPECT_EQ(got->to_vector(), bytes_of("01 02 03 04"));
    auto again = co_await s.near.recv->recv_bytes(10);
    KIVO_CO_ASSERT(again);
    EXPECT_TRUE(again->empty());

    // More than asked for stays in the stream.
    auto more = co_await loaded(bytes_of("01 02 03 04 05"));
    EXPECT_EQ((co_await more.near.recv->recv_bytes(2))->to_vector(), bytes_of("01 02"));
    EXPECT_EQ((co_await more.near.recv->recv_bytes(10))->to_vector(), bytes_of("03 04 05"));
  }());
}

// Bytes arriving in small pieces through a small window, far more than the first buffer.
TEST(Stream, RecvBytesCollectsManyPiecesThroughASmallWindow) {
  asio::io_context io;
  auto data = test::seeded_bytes(300000, 7);
  auto [near, far] = memory_stream_pair(io.get_executor(), 4096);
  auto writer = spawn(io, [](SendStream& send, const std::vector<uint8_t>& data) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await test::send_in_pieces(send, data, 777));
    EXPECT_TRUE(co_await send.finish());
  }(*far.send, data));
  auto got = run(io, near.recv->recv_bytes(1 << 20));
  writer.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->to_vector(), data);
}

TEST(Stream, ExactReadsTellAnEndBeforeTheFirstByteFromAnEndInside) {
  struct Row {
    size_t available;
    io::ErrorKind kind;
  };
  for (auto [available, kind] : {Row{0, io::ErrorKind::UnexpectedEof}, Row{3, io::ErrorKind::InvalidData},
                                 Row{7, io::ErrorKind::InvalidData}}) {
    SCOPED_TRACE(available);
    asio::io_context io;
    run(io, [](size_t available, io::ErrorKind kind) -> asio::awaitable<void> {
      auto s = co_await loaded(std::vector<uint8_t>(available, 9));
      uint8_t buf[8];
      auto r = co_await s.near.recv->recv_exact(buf);
      KIVO_CO_ASSERT(!(r));
      EXPECT_EQ(r.error().kind(), kind);
      EXPECT_FALSE(r.error().has_message());

      auto t = co_await loaded(std::vector<uint8_t>(available, 9));
      auto b = co_await t.near.recv->recv_bytes_exact(8);
      KIVO_CO_ASSERT(!(b));
      EXPECT_EQ(b.error().kind(), kind);
    }(available, kind));
  }
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    auto s = co_await loaded(bytes_of("01 02 03 04 05 06 07 08 09"));
    auto b = co_await s.near.recv->recv_bytes_exact(8);
    EXPECT_EQ(b->to_vector(), bytes_of("01 02 03 04 05 06 07 08"));
    auto zero = co_await s.near.recv->recv_bytes_exact(0);
    EXPECT_TRUE(zero && zero->empty());
  }());
}

TEST(Stream, ExpectEof) {
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    auto ended = co_await loaded({});
    EXPECT_TRUE(co_await expect_eof(*ended.near.recv));

    auto more = co_await loaded(bytes_of("00"));
    auto r = co_await expect_eof(*more.near.recv);
    KIVO_CO_ASSERT(!(r));
    EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "unexpected data");

    // Other failures pass through unchanged.
    auto reset = co_await loaded({}, false);
    EXPECT_TRUE(co_await reset.far.send->reset(7));
    auto e = co_await expect_eof(*reset.near.recv);
    KIVO_CO_ASSERT(!(e));
    EXPECT_EQ(e.error().kind(), io::ErrorKind::ConnectionReset);
    EXPECT_EQ(e.error().message(), "stream reset by peer: error 7");
  }());
}

TEST(Stream, ReadToEndAsTakesAtMostTheLimitThenWantsTheEnd) {
  constexpr size_t kMax = 1048576;
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    // Exactly the limit: decodes from the front, bytes after the value ignored.
    std::vector<uint8_t> full(kMax, 0);
    full[0] = 0x05;
    auto s = co_await loaded(full);
    auto value = co_await read_to_end_as<uint64_t>(*s.near.recv, kMax);
    KIVO_CO_ASSERT(value);
    EXPECT_EQ(*value, 5u);

    // One byte more: the first kMax are read, the next one is found.
    full.push_back(0);
    auto over = co_await loaded(full);
    auto r = co_await read_to_end_as<uint64_t>(*over.near.recv, kMax);
    KIVO_CO_ASSERT(!(r));
    EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
    EXPECT_EQ(r.error().message(), "unexpected data");

    // Nothing to decode: invalid data carrying the decoder's error.
    auto empty = co_await loaded({});
    auto e = co_await read_to_end_as<uint64_t>(*empty.near.recv, kMax);
    KIVO_CO_ASSERT(!(e));
    EXPECT_EQ(e.error().kind(), io::ErrorKind::InvalidData);
    EXPECT_EQ(e.error().report(), "invalid data: Hit the end of buffer, expected more data");
    EXPECT_TRUE(AnyError(e.error()).is<CompactError>());
  }());
}

TEST(Stream, ReadLengthPrefixed) {
  constexpr size_t kMax = 1048576;
  struct Row {
    const char* stream;
    const char* error;  // nullptr: decodes to `value`
    uint64_t value;
    size_t left;  // bytes still unread afterwards
  };
  const Row rows[] = {
      {"01 2A", nullptr, 42, 0},
      {"03 2A 00 00 FF", nullptr, 42, 1},           // the frame is taken whole, the rest stays
      {"80 01 2A 00*127", nullptr, 42, 0},           // 128-byte body, prefix of two bytes
      {"80 80 40 01 00*1048575", nullptr, 1, 0},     // exactly the limit
      {"81 80 40 01", "length prefix too large", 0, 1},  // 1048577: no body byte read
      {"FF*9 01 00", "length prefix too large", 0, 1},   // 2^64 - 1
      {"80*9 01 00", "length prefix too large", 0, 1},   // 2^63
      {"80*10 00", "Varint is too large for u64", 0, 1}, // no eleventh byte read
      {"FF*9 02 00", "Varint is too large for u64", 0, 1},  // bit 64 would be lost
      {"FF*9 7F 00", "Varint is too large for u64", 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.stream).substr(0, 40));
    asio::io_context io;
    run(io, [](Row row) -> asio::awaitable<void> {
      auto s = co_await loaded(bytes_of(row.stream));
      auto r = co_await read_length_prefixed<uint64_t>(*s.near.recv, kMax);
      if (row.error) {
        KIVO_CO_ASSERT(!(r));
        EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
        EXPECT_EQ(r.error().message(), row.error);
      } else {
        KIVO_CO_ASSERT(r);
        EXPECT_EQ(*r, row.value);
      }
      auto rest = co_await s.near.recv->recv_bytes(100);
      EXPECT_EQ(rest->size(), row.left);
    }(row));
  }
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    // An end before the length.
    auto empty = co_await loaded({});
    auto r = co_await read_length_prefixed<uint64_t>(*empty.near.recv, kMax);
    KIVO_CO_ASSERT(!(r));
    EXPECT_EQ(r.error().kind(), io::ErrorKind::UnexpectedEof);
    // A frame cut short: the bytes that came, then the decoder fails on them.
    auto cut = co_await loaded(bytes_of("05 80"));
    auto c = co_await read_length_prefixed<uint64_t>(*cut.near.recv, kMax);
    KIVO_CO_ASSERT(!(c));
    EXPECT_EQ(c.error().kind(), io::ErrorKind::InvalidData);
    EXPECT_TRUE(AnyError(c.error()).is<CompactError>());
  }());
}

TEST(MemoryStream, StopReachesTheWriterWithItsCode) {
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    auto s = co_await loaded(bytes_of("01 02"), false);
    EXPECT_TRUE(co_await s.near.recv->stop(42));
    auto stopped = co_await s.far.send->stopped();
    KIVO_CO_ASSERT(stopped);
    EXPECT_EQ(*stopped, std::optional<uint64_t>(42));
    auto w = co_await s.far.send->send_bytes(Bytes::copy_from(std::string_view("x")));
    KIVO_CO_ASSERT(!(w));
    EXPECT_EQ(w.error().kind(), io::ErrorKind::BrokenPipe);
    EXPECT_EQ(w.error().message(), "sending stopped by peer: error 42");

    // Stopping again, or reading, after the stop.
    auto again = co_await s.near.recv->stop(1);
    KIVO_CO_ASSERT(!(again));
    EXPECT_EQ(again.error().kind(), io::ErrorKind::NotConnected);
    auto read = co_await s.near.recv->recv_bytes(1);
    KIVO_CO_ASSERT(!(read));
    EXPECT_EQ(read.error().kind(), io::ErrorKind::NotConnected);
  }());
}

TEST(MemoryStream, ClosedHalvesRefuseStopAndReset) {
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    // A stream read to its end is closed.
    auto s = co_await loaded(bytes_of("01"));
    EXPECT_EQ((co_await s.near.recv->recv_bytes(10))->size(), 1u);
    EXPECT_TRUE((co_await s.near.recv->recv_bytes(10))->empty());
    auto stop = co_await s.near.recv->stop(0);
    KIVO_CO_ASSERT(!(stop));
    EXPECT_EQ(stop.error().kind(), io::ErrorKind::NotConnected);
    // ... and so is its sending side, whose `stopped` then says it ended without a stop.
    auto reset = co_await s.far.send->reset(1);
    KIVO_CO_ASSERT(!(reset));
    EXPECT_EQ(reset.error().kind(), io::ErrorKind::NotConnected);
    EXPECT_EQ(*co_await s.far.send->stopped(), std::nullopt);
    auto finish = co_await s.far.send->finish();
    KIVO_CO_ASSERT(!(finish));
    EXPECT_EQ(finish.error().kind(), io::ErrorKind::NotConnected);

    // Reset twice.
    auto t = co_await loaded(bytes_of("01"), false);
    EXPECT_TRUE(co_await t.far.send->reset(3));
    EXPECT_EQ(*co_await t.far.send->stopped(), std::nullopt);
    auto twice = co_await t.far.send->reset(3);
    KIVO_CO_ASSERT(!(twice));
    EXPECT_EQ(twice.error().kind(), io::ErrorKind::NotConnected);
    // The reader loses the unread data and sees the reset, then the stream is closed.
    auto read = co_await t.near.recv->recv_bytes(10);
    KIVO_CO_ASSERT(!(read));
    EXPECT_EQ(read.error().message(), "stream reset by peer: error 3");
    EXPECT_EQ((co_await t.near.recv->stop(0)).error().kind(), io::ErrorKind::NotConnected);
  }());
}

// Dropping a half ends it the way a QUIC stack does.
TEST(MemoryStream, DroppedHalves) {
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    // A send half dropped unfinished finishes the stream.
    auto s = co_await loaded(bytes_of("01 02"), false);
    s.far.send.reset();
    EXPECT_EQ((co_await s.near.recv->recv_bytes(10))->to_vector(), bytes_of("01 02"));
    EXPECT_TRUE(co_await expect_eof(*s.near.recv));

    // A receive half dropped early stops the stream with code 0 ...
    auto t = co_await loaded(bytes_of("01 02"), false);
    t.near.recv.reset();
    EXPECT_EQ(*co_await t.far.send->stopped(), std::optional<uint64_t>(0));

    // ... but not after it was read to its end.
    auto u = co_await loaded(bytes_of("01"));
    EXPECT_TRUE((co_await u.near.recv->recv_bytes(5)));
    EXPECT_TRUE((co_await u.near.recv->recv_bytes(5))->empty());
    u.near.recv.reset();
    EXPECT_EQ(*co_await u.far.send->stopped(), std::nullopt);
  }());
}

// A full window makes the writer wait until the reader takes bytes; a stop while it waits fails
// the write.
TEST(MemoryStream, WritersWaitForRoomAndFailWhenStopped) {
  asio::io_context io;
  auto [near, far] = memory_stream_pair(io.get_executor(), 16);
  auto writer = spawn(io, [](SendStream& send) -> asio::awaitable<io::Result<void>> {
    co_return co_await send.send_bytes(Bytes(std::vector<uint8_t>(100, 1)));
  }(*far.send));
  auto reader = spawn(io, [](RecvStream& recv) -> asio::awaitable<void> {
    auto first = co_await recv.recv_bytes_exact(40);
    EXPECT_TRUE(first);
    EXPECT_TRUE(co_await recv.stop(9));
  }(*near.recv));
  io.run();
  reader.get();
  auto w = writer.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), io::ErrorKind::BrokenPipe);
}

// A read that waits forever ends when the caller cancels it; the stream is still usable.
TEST(MemoryStream, CancelledReadFailsWithInterrupted) {
  asio::io_context io;
  auto [near, far] = memory_stream_pair(io.get_executor());
  asio::cancellation_signal cancel;
  auto read = asio::co_spawn(io, near.recv->recv_bytes(10),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  io.run();
  io.restart();
  auto r = read.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), io::ErrorKind::Interrupted);

  run(io, [](StreamPair& near, StreamPair& far) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await far.send->send_bytes(Bytes::copy_from(std::string_view("ok"))));
    EXPECT_EQ((co_await near.recv->recv_bytes_exact(2))->as_string_view(), "ok");
  }(near, far));
}

TEST(MemoryConnection, StreamsAreAcceptedInOrderUntilClosed) {
  asio::io_context io;
  auto [client, server] = memory_connection_pair(io.get_executor());
  run(io, [](std::shared_ptr<MemoryConnection> client, std::shared_ptr<MemoryConnection> server) -> asio::awaitable<void> {
    for (char tag : std::string("abc")) {
      auto pair = co_await client->open_stream_pair();
      EXPECT_TRUE(co_await pair->send->send_bytes(Bytes::copy_from(std::string_view(&tag, 1))));
    }
    EXPECT_EQ(client->streams_opened(), 3u);
    client->close();
    auto refused = co_await client->open_stream_pair();
    KIVO_CO_ASSERT(!(refused));
    EXPECT_EQ(refused.error().kind(), io::ErrorKind::NotConnected);
    // What was opened before the close is still accepted, then the accept loop ends.
    std::string seen;
    while (auto pair = co_await server->accept_stream_pair()) {
      auto b = co_await pair->recv->recv_bytes(10);
      seen += std::string(b->as_string_view());
    }
    EXPECT_EQ(seen, "abc");
  }(client, server));
}

// A reply flows back on the stream the peer accepted.
TEST(MemoryConnection, RequestAndReplyOnOneStream) {
  asio::io_context io;
  auto [client, server] = memory_connection_pair(io.get_executor());
  auto serving = spawn(io, [](std::shared_ptr<MemoryConnection> server) -> asio::awaitable<void> {
    auto pair = co_await server->accept_stream_pair();
    auto request = co_await read_to_end_bytes(*pair->recv, 100);
    std::string reply = "re: " + std::string(request->as_string_view());
    EXPECT_TRUE(co_await pair->send->send_bytes(Bytes::copy_from(std::string_view(reply))));
  }(server));
  auto reply = run(io, [](std::shared_ptr<MemoryConnection> client) -> asio::awaitable<std::string> {
    auto pair = co_await client->open_stream_pair();
    EXPECT_TRUE(co_await pair->send->send_bytes(Bytes::copy_from(std::string_view("hello"))));
    EXPECT_TRUE(co_await pair->send->finish());
    auto bytes = co_await read_to_end_bytes(*pair->recv, 100);
    co_return std::string(bytes->as_string_view());
  }(client));
  serving.get();
  EXPECT_EQ(reply, "re: hello");
}

}  // namespace
}  // namespace kivo::blobs
