// Loss, delay and cuts on the core's links take effect, and only on the link they were set on.
#include "tests/support/netns/test_network.hpp"

#include <gtest/gtest.h>

#include "tests/netns/echo_server.hpp"
#include "tests/netns/udp_socket.hpp"

namespace kivo::test::netns {
namespace {

using namespace std::chrono_literals;

// The percentage also forms the test's name below, so two cases with the same percent would clash.
struct LossCase {
  int percent;
  int sent;
};

class LinkLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(LinkLoss, DropsThatShareOfTheLinksPackets) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  net.set_loss(Link::wan_a, GetParam().percent);
  auto relay = net.run_in(Node::relay, [] { return UdpSocket::bound(); });
  auto host = net.run_in(Node::host_a, [] { return UdpSocket::bound(); });

  const int sent = GetParam().sent;
  // The whole burst is sent before the relay reads anything, so up to 200 one-byte datagrams wait
  // in its socket's receive buffer. One lost there would break the sum checked below.
  for (int i = 0; i < sent; ++i) host.send_to(TestNetwork::address(Node::relay), relay.local_port(), "x");
  int received = 0;
  while (relay.receive(300ms)) ++received;

  auto core = net.core_counters();
  // Each datagram must be accounted for once, either as dropped by the loss rule or as received.
  // If 97 of 200 are dropped, 103 must arrive, and a_to_relay must also read 103 because it counts
  // only packets that survived the loss.
  EXPECT_EQ(core.loss_dropped.packets + received, static_cast<std::uint64_t>(sent));
  EXPECT_EQ(core.a_to_relay.packets, static_cast<std::uint64_t>(received));
  switch (GetParam().percent) {
    case 0: EXPECT_EQ(received, sent); break;
    case 100: EXPECT_EQ(received, 0); break;
    // Half of 200: the chance of all or none getting through is 2^-199.
    default: EXPECT_GT(received, 0); EXPECT_LT(received, sent);
  }
}

INSTANTIATE_TEST_SUITE_P(Percent, LinkLoss, ::testing::Values(LossCase{0, 50}, LossCase{50, 200}, LossCase{100, 50}),
                         [](const auto& info) { return "percent_" + std::to_string(info.param.percent); });

TEST(LinkConditions, LossOnOneLinkSparesTheOtherAndCanBeLifted) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  EchoServer echo(net, Node::relay);
  auto host_a = net.run_in(Node::host_a, [] { return UdpSocket::bound(); });
  auto host_b = net.run_in(Node::host_b, [] { return UdpSocket::bound(); });

  net.set_loss(Link::wan_a, 100);
  // Nothing can answer at full loss, so this waits out its 300ms. host_b then reaches the same
  // echo server over its own WAN link, which shows that the loss stays on wan_a.
  EXPECT_FALSE(ping(host_a, echo, 300ms));
  EXPECT_TRUE(ping(host_b, echo, 2s));
  net.set_loss(Link::wan_a, 0);
  EXPECT_TRUE(ping(host_a, echo, 2s));
  // 100 was accepted above, so 101 is the first value past the range.
  EXPECT_THROW(net.set_loss(Link::wan_a, 101), std::invalid_argument);
}

TEST(LinkConditions, DelayAddsToTheRoundTripEachWay) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  EchoServer echo(net, Node::relay);
  auto host_a = net.run_in(Node::host_a, [] { return UdpSocket::bound(); });
  auto host_b = net.run_in(Node::host_b, [] { return UdpSocket::bound(); });

  net.set_delay(Link::wan_a, 30ms);
  net.set_delay(Link::relay, 10ms);
  // Only lower bounds are checked, since scheduling can lengthen a round trip but not shorten it:
  // 80ms for host_a and 20ms for host_b, whose path has only the relay link's delay.
  auto a = min_ping(host_a, echo);
  auto b = min_ping(host_b, echo);
  ASSERT_TRUE(a && b);
  // Each packet crosses its WAN link and the relay link once per direction.
  EXPECT_GE(*a, 2 * (30ms + 10ms));
  EXPECT_GE(*b, 2 * 10ms);

  // Changed while packets flow, then taken off: the round trip falls back well below the delay.
  net.set_delay(Link::wan_a, 60ms);
  auto slower = min_ping(host_a, echo);
  ASSERT_TRUE(slower);
  EXPECT_GE(*slower, 2 * (60ms + 10ms));
  net.set_delay(Link::wan_a, 0ms);
  net.set_delay(Link::relay, 0ms);
  auto direct = min_ping(host_a, echo);
  ASSERT_TRUE(direct);
  // A leftover 30ms delay on wan_a would cost at least 60ms per round trip and fail here.
  EXPECT_LT(*direct, 2 * 30ms);
}

TEST(LinkConditions, CutStopsALinkAndRestoreBringsItBack) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  EchoServer echo(net, Node::relay);
  auto host_a = net.run_in(Node::host_a, [] { return UdpSocket::bound(); });
  auto host_b = net.run_in(Node::host_b, [] { return UdpSocket::bound(); });
  // Proves the path works first, so the failure after the cut can be put down to the cut.
  ASSERT_TRUE(ping(host_a, echo, 2s));

  net.cut(Link::wan_a);
  EXPECT_FALSE(ping(host_a, echo, 300ms));
  EXPECT_TRUE(ping(host_b, echo, 2s));
  // The lost request is the only drop, as no reply was ever sent. Read this before the relay link
  // is cut, because later pings add to the counter.
  EXPECT_EQ(net.core_counters().cut_dropped.packets, 1u);

  net.cut(Link::relay);
  EXPECT_FALSE(ping(host_b, echo, 300ms));
  net.restore(Link::wan_a);
  EXPECT_FALSE(ping(host_a, echo, 300ms));  // the relay link is still cut
  net.restore(Link::relay);
  EXPECT_TRUE(ping(host_a, echo, 2s));
  EXPECT_TRUE(ping(host_b, echo, 2s));
}

}  // namespace
}  // namespace kivo::test::netns
