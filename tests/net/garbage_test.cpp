// Datagrams from strangers, random or shaped like QUIC, change nothing for the endpoint.
#include <gtest/gtest.h>

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kivo::net {
namespace {

using test::AsyncLoop;

// Returns 901 datagrams: one empty, then 300 of plain noise, 300 with a long header and 300 with a
// short one. Every random value comes from the one generator in a fixed order, so a seed always
// rebuilds the same list; adding or moving a draw changes everything after it.
std::vector<std::vector<uint8_t>> garbage(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  auto random_bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = byte();
    return v;
  };
  std::vector<std::vector<uint8_t>> out;
  out.push_back({});  // empty datagram
  for (int i = 0; i < 300; ++i) out.push_back(random_bytes(1 + rng() % 1500));
  // Long headers: Initial packets of QUIC v1, an unknown version, and other packet types.
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> p;
    // The top two bits mark a QUIC long header and the six random ones include the packet type, so
    // 0x15 becomes 0xd5.
    p.push_back(static_cast<uint8_t>(0xc0 | (byte() & 0x3f)));
    uint32_t version = (i % 3 == 0) ? 0x1a2a3a4au : 1u;
    // Most significant byte first, as on the wire: version 1 goes out as 00 00 00 01.
    for (int k = 3; k >= 0; --k) p.push_back(static_cast<uint8_t>(version >> (8 * k)));
    // Three in four claim 8 to 20 bytes, which QUIC v1 allows. Every fourth claims anything up to
    // 255, and as the loop below writes the length modulo 64, a claimed 200 is followed by just 8
    // id bytes and the parser meets a length that does not fit.
    uint8_t dcid_len = static_cast<uint8_t>(i % 4 == 0 ? byte() : 8 + byte() % 13);
    p.push_back(dcid_len);
    for (int k = 0; k < dcid_len % 64; ++k) p.push_back(byte());
    uint8_t scid_len = static_cast<uint8_t>(byte() % 21);
    p.push_back(scid_len);
    for (int k = 0; k < scid_len; ++k) p.push_back(byte());
    // QUIC v1 servers discard Initial packets in datagrams under 1200 bytes, so a shorter tail
    // could get these dropped for their size alone.
    auto rest = random_bytes(1200 + rng() % 200);
    p.insert(p.end(), rest.begin(), rest.end());
    out.push_back(std::move(p));
  }
  // Short headers with random connection ids.
  for (int i = 0; i < 300; ++i) {
    auto p = random_bytes(20 + rng() % 1400);
    // Clears the long-header bit and sets the fixed bit, so 0xff becomes 0x7f.
    p[0] = static_cast<uint8_t>(0x40 | (p[0] & 0x3f));
    out.push_back(std::move(p));
  }
  return out;
}

TEST(Garbage, StrangersDatagramsChangeNothing) {
  AsyncLoop loop;
  test::LoopbackPair pair(loop.executor());
  auto ends = loop.run(pair.connected());
  const uint64_t seed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(seed));

  // Throw everything at the server's port from a plain UDP socket.
  asio::io_context io;
  asio::ip::udp::socket stranger(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto target = pair.server.local_addrs().front();
  for (const auto& d : garbage(seed)) stranger.send_to(asio::buffer(d), target);

  // The existing connection still carries a stream both ways...
  auto echoed = loop.run([&]() -> asio::awaitable<bool> {
    // One coroutine plays both ends, so the order matters: the server learns of the stream from
    // the client's data, and each read to the end needs the other side's finish first.
    auto bi = co_await ends.client.open_bi();
    if (!bi) co_return false;
    (void)co_await bi->send.write(Bytes::copy_from("still here"));
    (void)co_await bi->send.finish();
    auto peer = co_await ends.server.accept_bi();
    if (!peer) co_return false;
    auto got = co_await peer->recv.read_to_end(100);
    if (!got) co_return false;
    (void)co_await peer->send.write(*got);
    (void)co_await peer->send.finish();
    auto back = co_await bi->recv.read_to_end(100);
    co_return back && test::text(*back) == "still here";
  }());
  EXPECT_TRUE(echoed);

  // ...and the next connection the server accepts is a real one.
  auto newcomer = test::bind_loopback(loop.executor());
  auto [dialled, accepted_id] = loop.run([&]() -> asio::awaitable<std::tuple<bool, std::string>> {
    auto accept = [&]() -> asio::awaitable<std::tuple<std::string, std::optional<Connection>>> {
      // Accepts just once: had some garbage been queued as a connection attempt, it would come out
      // here first and the id compared below would not be the newcomer's.
      auto incoming = co_await pair.server.accept();
      if (!incoming) co_return std::tuple<std::string, std::optional<Connection>>{};
      auto conn = co_await incoming->handshake();
      if (!conn) co_return std::tuple<std::string, std::optional<Connection>>{"failed handshake", std::nullopt};
      co_return std::tuple{conn->remote_id().to_string(), std::optional<Connection>(*conn)};
    };
    auto dial = [&]() -> asio::awaitable<bool> {
      auto conn = co_await newcomer.connect(test::loopback_addr(pair.server), test::kTestAlpn);
      co_return conn.has_value();
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator joins the tuple and the bool into one flat tuple, hence three names.
    auto [id, conn, d] = co_await (accept() && dial());
    co_return std::tuple{d, id};
  }());
  EXPECT_TRUE(dialled);
  EXPECT_EQ(accepted_id, newcomer.id().to_string());
  loop.run(newcomer.close());
  loop.run(pair.close());
}

}  // namespace
}  // namespace kivo::net
