// Plain UDP hole punching across the test network's NAT routers, checked by the core's and the
// routers' counters: it works behind endpoint-independent NATs and fails behind symmetric ones.
#include "tests/support/netns/test_network.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/netns/udp_socket.hpp"

namespace kivo::test::netns {
namespace {

using namespace std::chrono_literals;

struct Peer {
  UdpSocket socket;
  std::string peer_address;  // the other host's public address:port, as the relay saw it
  std::uint16_t peer_port = 0;
  bool heard_peer = false;
};

struct Punch {
  Peer a;
  Peer b;
};

// Both hosts register with a rendezvous socket on the relay host, learn each other's public
// address from it, then probe each other for about a second.
Punch hole_punch(TestNetwork& net) {
  auto relay = net.run_in(Node::relay, [] { return UdpSocket::bound(); });
  Punch punch{{net.run_in(Node::host_a, [] { return UdpSocket::bound(); })},
              {net.run_in(Node::host_b, [] { return UdpSocket::bound(); })}};
  punch.a.socket.send_to(TestNetwork::address(Node::relay), relay.local_port(), "a");
  punch.b.socket.send_to(TestNetwork::address(Node::relay), relay.local_port(), "b");
  std::map<std::string, Datagram> seen;
  for (int i = 0; i < 2; ++i) {
    auto d = relay.receive(2s);
    if (!d) throw std::runtime_error("a host did not reach the relay");
    seen[d->payload] = *d;
  }
  for (auto [who, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    const Datagram& o = seen.at(other);
    relay.send_to(seen.at(who).from_address, seen.at(who).from_port, o.from_address + " " + std::to_string(o.from_port));
  }
  for (Peer* p : {&punch.a, &punch.b}) {
    auto d = p->socket.receive(2s);
    if (!d) throw std::runtime_error("the relay's answer did not arrive");
    size_t space = d->payload.find(' ');
    p->peer_address = d->payload.substr(0, space);
    p->peer_port = static_cast<std::uint16_t>(std::stoi(d->payload.substr(space + 1)));
  }

  // Early probes may die at the other router before its own first probe opened the mapping;
  // later ones get through.
  for (int round = 0; round < 20 && !(punch.a.heard_peer && punch.b.heard_peer); ++round) {
    for (Peer* p : {&punch.a, &punch.b}) p->socket.send_to(p->peer_address, p->peer_port, "probe");
    for (Peer* p : {&punch.a, &punch.b}) {
      auto d = p->socket.receive(25ms);
      if (d && d->payload == "probe" && d->from_address == p->peer_address && d->from_port == p->peer_port)
        p->heard_peer = true;
    }
  }
  return punch;
}

struct NatCase {
  NatMode a;
  NatMode b;
  bool direct;
};

class HolePunch : public ::testing::TestWithParam<NatCase> {};

TEST_P(HolePunch, SucceedsOnlyBehindEndpointIndependentNats) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  net.set_nat(Side::a, GetParam().a);
  net.set_nat(Side::b, GetParam().b);
  Punch punch = hole_punch(net);

  auto core = net.core_counters();
  auto router_a = net.router_counters(Side::a);
  auto router_b = net.router_counters(Side::b);
  // Probes crossed the core either way; the routers decide.
  EXPECT_GT(core.a_to_b.packets, 0u);
  EXPECT_GT(core.b_to_a.packets, 0u);
  if (GetParam().direct) {
    EXPECT_TRUE(punch.a.heard_peer);
    EXPECT_TRUE(punch.b.heard_peer);
    EXPECT_EQ(punch.a.peer_address, TestNetwork::address(Node::router_b));
    EXPECT_GT(router_a.from_peer.packets, 0u);
    EXPECT_GT(router_b.from_peer.packets, 0u);
  } else {
    EXPECT_FALSE(punch.a.heard_peer);
    EXPECT_FALSE(punch.b.heard_peer);
    // A symmetric router maps each side's probes to a port the other side never heard of, so
    // both routers take them for unsolicited packets.
    EXPECT_EQ(router_a.from_peer.packets, 0u);
    EXPECT_EQ(router_b.from_peer.packets, 0u);
    EXPECT_GT(router_a.dropped_unsolicited.packets, 0u);
    EXPECT_GT(router_b.dropped_unsolicited.packets, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Nats, HolePunch,
                         ::testing::Values(NatCase{NatMode::endpoint_independent, NatMode::endpoint_independent, true},
                                           NatCase{NatMode::endpoint_independent, NatMode::symmetric, false},
                                           NatCase{NatMode::symmetric, NatMode::endpoint_independent, false},
                                           NatCase{NatMode::symmetric, NatMode::symmetric, false}),
                         [](const auto& info) {
                           auto name = [](NatMode m) { return m == NatMode::symmetric ? "symmetric" : "independent"; };
                           return std::string(name(info.param.a)) + "_" + name(info.param.b);
                         });

TEST(HolePunchRig, NatModeSwitchesLiveForNewMappings) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  const std::pair<NatMode, bool> steps[] = {
      {NatMode::symmetric, false},
      {NatMode::endpoint_independent, true},
      {NatMode::symmetric, false},
  };
  for (const auto& [mode, direct] : steps) {
    net.set_nat(Side::b, mode);
    Punch punch = hole_punch(net);
    EXPECT_EQ(punch.a.heard_peer && punch.b.heard_peer, direct);
  }
}

TEST(HolePunchRig, CuttingTheDirectPathLeavesTheRelay) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  Punch punch = hole_punch(net);
  ASSERT_TRUE(punch.a.heard_peer && punch.b.heard_peer);
  auto relay = net.run_in(Node::relay, [] { return UdpSocket::bound(); });
  auto drain = [](const UdpSocket& s) {
    while (s.receive(50ms)) {
    }
  };
  drain(punch.b.socket);

  net.cut_direct();
  auto cut_before = net.core_counters().cut_dropped.packets;
  for (int i = 0; i < 3; ++i) punch.a.socket.send_to(punch.a.peer_address, punch.a.peer_port, "while cut");
  EXPECT_FALSE(punch.b.socket.receive(300ms));
  EXPECT_EQ(net.core_counters().cut_dropped.packets - cut_before, 3u);
  punch.a.socket.send_to(TestNetwork::address(Node::relay), relay.local_port(), "via relay");
  auto at_relay = relay.receive(2s);
  ASSERT_TRUE(at_relay);
  EXPECT_EQ(at_relay->payload, "via relay");

  // The routers' mappings outlived the cut.
  net.restore_direct();
  punch.a.socket.send_to(punch.a.peer_address, punch.a.peer_port, "restored");
  auto again = punch.b.socket.receive(2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, "restored");
}

}  // namespace
}  // namespace kivo::test::netns
