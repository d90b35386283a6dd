// The real kivo-relay on the test network's relay host, reached by relay clients behind the NAT
// routers: what hole-punching tests build on.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "tests/relay/relay_harness.hpp"
#include "tests/support/netns/test_network.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::test::netns {
namespace {

namespace asio = boost::asio;

TEST(RelayOnTestNetwork, ClientsBehindNatsSeeTheirRoutersAddress) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  TempDir dir("kivo-rig-relay");
  const std::string relay_address = TestNetwork::address(Node::relay);
  // Only loopback relays may use plain http, so this one has a certificate for its address.
  write_self_signed_certificate(dir / "cert.pem", dir / "key.pem", "IP:" + relay_address);
  auto relay = net.spawn(Node::relay, KIVO_RELAY_PROGRAM,
                         {"--listen", relay_address + ":0", "--cert", (dir / "cert.pem").string(), "--key",
                          (dir / "key.pem").string()});
  auto ready = relay->read_line();
  ASSERT_TRUE(ready && ready->starts_with("listening on https://" + relay_address + ":")) << ready.value_or("");
  const std::string url = ready->substr(std::string_view("listening on ").size());

  for (Side side : {Side::a, Side::b}) {
    SCOPED_TRACE(side == Side::a ? "side a" : "side b");
    net::RelayStatus status;
    // The client's io_context runs on a thread inside the host, so its connection starts there.
    net.run_in(TestNetwork::host(side), [&] {
      run_async([&](asio::io_context& io) -> asio::awaitable<void> {
        auto options = endpoint_options(url);
        options.extra_ca_file = dir / "cert.pem";
        auto client = start_client(io, options);
        co_await wait_online(*client);
        status = client->status();
        client->stop();
      });
    });
    ASSERT_TRUE(status.public_address && status.local_address);
    EXPECT_EQ(status.local_address->address().to_string(), TestNetwork::address(TestNetwork::host(side)));
    EXPECT_EQ(status.public_address->address().to_string(), TestNetwork::address(TestNetwork::router(side)));
    EXPECT_GT(net.router_counters(side).from_relay.packets, 0u);
  }
  auto core = net.core_counters();
  EXPECT_GT(core.a_to_relay.packets, 0u);
  EXPECT_GT(core.relay_to_b.packets, 0u);
}

}  // namespace
}  // namespace kivo::test::netns
