// An endpoint answers a direct-path probe only when a peer it has a connection with signed it
// for this endpoint; the answer is signed too and tells the prober where its probe came from.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/ip/udp.hpp>

#include "net/detail/path_message.hpp"
#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

namespace kivo::net {
namespace {

using test::AsyncLoop;
namespace asio = boost::asio;

TEST(PathProbeAnswers, OnlyAProbeThePeerSignedForUsIsAnswered) {
  AsyncLoop loop;
  const SecretKey peer_key = SecretKey::generate();
  EndpointOptions client_options;
  client_options.secret_key = peer_key;
  test::LoopbackPair pair(loop.executor(), {}, client_options);
  auto ends = loop.run(pair.connected());
  const SecretKey stranger = SecretKey::generate();
  const auto& server_id = pair.server.id().as_bytes();

  asio::io_context io;
  asio::ip::udp::socket prober(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  timeval two_seconds{2, 0};
  setsockopt(prober.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof(two_seconds));
  auto target = pair.server.local_addrs().front();

  auto ping = [](uint8_t id) {
    detail::PathMessage m;
    m.type = detail::PathMessageType::Ping;
    m.probe.fill(id);
    return m;
  };
  struct Refused {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  auto for_another = stranger.public_key().as_bytes();
  auto tampered = detail::seal_path_message(ping(4), peer_key, server_id);
  tampered.back() ^= 1;
  const std::vector<Refused> refused = {
      {"signed by a stranger", detail::seal_path_message(ping(1), stranger, server_id)},
      {"signed for another endpoint", detail::seal_path_message(ping(2), peer_key, for_another)},
      {"an answer nobody asked for", [&] {
         auto m = ping(3);
         m.type = detail::PathMessageType::Pong;
         return detail::seal_path_message(m, peer_key, server_id);
       }()},
      {"changed on the way", tampered},
  };
  for (const auto& r : refused) prober.send_to(asio::buffer(r.bytes), target);
  // The good probe goes last: its answer arriving first shows that none of the others had one.
  auto good = detail::seal_path_message(ping(9), peer_key, server_id, 1200);
  prober.send_to(asio::buffer(good), target);

  std::vector<uint8_t> buffer(2048);
  asio::ip::udp::endpoint from;
  boost::system::error_code ec;
  size_t n = prober.receive_from(asio::buffer(buffer), from, 0, ec);
  ASSERT_FALSE(ec) << "no answer: " << ec.message();
  EXPECT_EQ(from, target);
  EXPECT_LT(n, good.size());  // an answer is never larger than the probe
  auto answer = detail::open_path_message({buffer.data(), n}, peer_key.public_key().as_bytes());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, detail::PathMessageType::Pong);
  EXPECT_EQ(answer->sender, server_id);
  EXPECT_EQ(answer->probe, ping(9).probe);
  EXPECT_EQ(answer->observed, prober.local_endpoint());

  loop.run(pair.close());
}

}  // namespace
}  // namespace kivo::net
