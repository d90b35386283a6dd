// The blob protocol over real QUIC on loopback, through the stream adapters: a serving side that
// reads requests with the request reader and answers with the encoder's output, and a requester
// that runs the size probe and the fetch state machine.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "blobs/src/get/fsm.hpp"
#include "blobs/src/get/request.hpp"
#include "blobs/src/protocol/read_request.hpp"
#include "blobs/src/util/stream/quic.hpp"
#include "tests/blobs/stream_fixtures.hpp"
#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

namespace kivo::blobs {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test::TestBlobs;

// Answers every get on `conn` until the requester closes the connection; returns how many.
asio::awaitable<int> serve(net::Connection conn, const TestBlobs& blobs) {
  int served = 0;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return served;
    StreamPair pair = to_stream_pair(std::move(*bi));
    auto request = co_await read_request(*pair.recv);
    EXPECT_TRUE(request) << request.error().report();
    if (!request) co_return served;
    auto answer = blobs.answer(std::get<GetRequest>(request->value()));
    EXPECT_TRUE(co_await pair.send->send_bytes(Bytes(std::move(answer))));
    EXPECT_TRUE(co_await pair.send->finish());
    ++served;
  }
}

struct Results {
  std::vector<uint64_t> sizes;
  std::vector<uint8_t> blob;
  get::RequestCounters counters;
  std::string missing;
};

asio::awaitable<Results> request(net::Connection conn, Hash root, Hash blob, Hash missing) {
  Results out;
  auto connection = std::make_shared<QuicConnection>(conn);

  auto probe = co_await get::request::get_hash_seq_and_sizes(connection, root, get::request::kMaxHashSeqSize);
  EXPECT_TRUE(probe) << probe.error().report();
  if (probe) out.sizes = *probe->sizes;

  // One blob whole, step by step.
  auto connected = co_await get::fsm::start(connection, GetRequest::blob(blob)).next();
  EXPECT_TRUE(connected);
  auto first = co_await std::move(*connected).next();
  auto header = co_await std::get<get::fsm::AtStartRoot>(std::move(*first)).next().next();
  EXPECT_TRUE(header);
  auto content = co_await std::move(header->first).concatenate_into_vec();
  EXPECT_TRUE(content);
  out.blob = std::move(content->second);
  auto closing = std::get<get::fsm::AtClosing>(std::move(content->first).next());
  auto stats = co_await std::move(closing).next();
  EXPECT_TRUE(stats) << stats.error().report();
  if (stats) out.counters = stats->counters;

  // A blob the serving side lacks: it finishes the stream where the size would be.
  auto absent = co_await get::request::get_hash_seq_and_sizes(connection, missing, get::request::kMaxHashSeqSize);
  EXPECT_FALSE(absent);
  if (!absent) out.missing = absent.error().report();

  conn.close(0, "done");
  co_return out;
}

TEST(QuicStream, ProtocolOverLoopback) {
  kivo::test::AsyncLoop loop;
  net::EndpointOptions server_options;
  server_options.alpns = {std::string(kAlpn)};
  kivo::test::LoopbackPair pair(loop.executor(), server_options);

  TestBlobs blobs;
  std::vector<std::vector<uint8_t>> children = {test::seeded_bytes(0, 1), test::seeded_bytes(16385, 2),
                                                test::seeded_bytes(300000, 3)};
  const Hash root = blobs.add_hash_seq(children);
  const auto& big = blobs.add(test::seeded_bytes(1000000, 4));

  auto [results, served] = loop.run([&]() -> asio::awaitable<std::pair<Results, int>> {
    auto [client, server] = co_await (pair.connect(std::string(kAlpn)) && pair.accept());
    EXPECT_TRUE(client && server);
    if (!client || !server) co_return std::pair<Results, int>{};
    auto [r, n] = co_await (request(*client, root, big.hash(), Hash::make("missing")) && serve(*server, blobs));
    co_return std::pair<Results, int>{std::move(r), n};
  }());
  loop.run(pair.close());

  EXPECT_EQ(served, 3);
  EXPECT_EQ(results.sizes, (std::vector<uint64_t>{0, 16385, 300000}));
  EXPECT_EQ(results.blob, big.data);
  EXPECT_EQ(results.counters.payload_bytes_read, 1000000u);
  EXPECT_EQ(results.counters.other_bytes_read + results.counters.payload_bytes_read,
            big.encode(ChunkRanges::all()).size());
  EXPECT_EQ(results.missing, "not found");
}

}  // namespace
}  // namespace kivo::blobs
