#pragma once
// A private test network of network namespaces, for tests of relays and hole punching:
//
//   host_a 10.0.1.2 -- router_a --WAN a-- core --WAN b-- router_b -- host_b 10.0.2.2
//                      192.0.2.2           |             203.0.113.2
//                                      relay link
//                                          |
//                                   relay 198.51.100.10
//
// The core is the "internet": it routes between the routers' public addresses and the relay
// host, and has no route anywhere else, so nothing leaves the machine. Each router masquerades
// its LAN (endpoint-independent or symmetric mapping, switchable at any time) and drops whatever
// arrives on its WAN side without a mapping, as home routers do. The core can lose, delay and cut
// traffic per link, and counts what it forwards, so a test can check where packets really went.
// IPv6 is off everywhere. Each rig has its own namespace names, so rigs of tests running in
// parallel (or several in one test) never meet.
//
// Needs root, iproute2, nftables and iptables (scripts/setup installs them); tests call
// KIVO_REQUIRE_TEST_NETWORK() first, which skips them where that is missing. Methods are for the
// test's own thread: none of them is safe to call concurrently with another.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "tests/support/netns/namespace_thread.hpp"
#include "tests/support/process.hpp"

namespace kivo::test::netns {

class PacketDelayer;

enum class Node { core, relay, router_a, router_b, host_a, host_b };
enum class Side { a, b };
// The core's links: to router A, to router B, to the relay host.
enum class Link { wan_a, wan_b, relay };

enum class NatMode {
  // The source port is kept for every destination (Linux keeps it when it can): one public
  // address:port per socket, so a peer can reach it at the address the relay saw.
  endpoint_independent,
  // A new random public port for each destination: the address the relay saw is useless to a
  // peer, and hole punching fails.
  symmetric,
};

struct PacketCount {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
};

// What the core forwarded, counted after the cut and loss drops.
struct CoreCounters {
  PacketCount a_to_b, b_to_a;          // UDP between the routers: the direct path
  PacketCount a_to_relay, relay_to_a;  // every packet between router A and the relay host
  PacketCount b_to_relay, relay_to_b;  // (the relay speaks TLS over TCP, so not UDP only)
  PacketCount cut_dropped;             // dropped on a cut link or cut direct path
  PacketCount loss_dropped;            // dropped by the loss setting
};

// What one router saw.
struct RouterCounters {
  // UDP from its LAN toward the other side (the other router's public address or the other host's
  // LAN address), counted before the core drops anything: an attempt, delivered or not.
  PacketCount sent_to_peer;
  PacketCount from_peer;            // UDP from the other router delivered into its LAN
  PacketCount from_relay;           // every packet from the relay host delivered into its LAN
  PacketCount dropped_unsolicited;  // arrived on the WAN side without a mapping, dropped
};

class TestNetwork {
public:
  // Why a test network cannot be built here (not root, a program missing, no namespaces), or
  // nothing when it can.
  static std::optional<std::string> unavailable_reason();

  // Builds the network with endpoint-independent NAT on both routers, no loss, no delay, and
  // removes rigs left behind by dead test processes first. Throws std::runtime_error naming the
  // failed command; whatever was built by then is removed again.
  TestNetwork();
  // Ends every process still inside the rig, then removes it.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  // The namespace name (under /run/netns), for `ip netns exec` and setns.
  const std::string& namespace_name(Node node) const;
  // The node's IPv4 address as the rest of the network uses it: a host's LAN address, a router's
  // public (WAN) address, the relay host's address, the core's address on the relay link.
  static std::string address(Node node);
  static Node router(Side side) { return side == Side::a ? Node::router_a : Node::router_b; }
  static Node host(Side side) { return side == Side::a ? Node::host_a : Node::host_b; }
  static Link wan(Side side) { return side == Side::a ? Link::wan_a : Link::wan_b; }

  // Applies to mappings made afterwards; existing ones keep their ports until they expire.
  void set_nat(Side side, NatMode mode);
  // Drops `percent` (0..100) of the packets crossing the link, each way, at random.
  void set_loss(Link link, int percent);
  // Delays every packet crossing the link by `delay`, each way, so the round trip from a host to
  // the relay grows by twice its WAN delay. Zero takes the delay off.
  void set_delay(Link link, std::chrono::milliseconds delay);
  // Drops everything crossing the link until restored.
  void cut(Link link);
  void restore(Link link);
  // Drops only what goes between the routers directly; both still reach the relay.
  void cut_direct();
  void restore_direct();

  CoreCounters core_counters() const;
  RouterCounters router_counters(Side side) const;

  // Runs `f` on a fresh thread inside the node's namespace and returns its result; sockets it
  // opens stay on that node (see namespace_thread.hpp).
  template <class F>
  auto run_in(Node node, F&& f) {
    return run_in_namespace(namespace_name(node), std::forward<F>(f));
  }
  // A thread inside the node's namespace running `body`, stopped and joined when the handle goes.
  std::jthread thread_in(Node node, std::function<void(std::stop_token)> body) const;
  // Options for a kivo::Runtime whose every thread (workers and blocking threads) lives on the
  // node, so one test process can run an endpoint per host. Open sockets inside the runtime's
  // tasks: one made on the test's own thread with the runtime's executor stays on the machine's
  // network. Keeps the other fields of `options`; threads are named "<node>-<index>" unless
  // `options` names them.
  RuntimeOptions runtime_options(Node node, RuntimeOptions options = {}) const;
  // A program started inside the node's namespace (through `ip netns exec`; the pid is the
  // program's). The destructor of the rig kills it if it still runs.
  std::unique_ptr<Process> spawn(Node node, const std::filesystem::path& program,
                                 const std::vector<std::string>& args, const EnvChanges& env = {}) const;
  // Runs a program inside the node's namespace to its end.
  ProcessResult run(Node node, const std::filesystem::path& program, const std::vector<std::string>& args,
                    const EnvChanges& env = {}) const;

private:
  void build();
  void teardown();
  // Runs `ip -batch` with one command a line, inside the node's namespace or, with none, outside.
  void ip_batch(std::optional<Node> node, const std::vector<std::string>& commands) const;
  void nft(Node node, const std::string& script) const;
  std::string nft_json(Node node) const;
  void update_cuts();
  void update_loss();

  std::map<Node, std::string> names_;
  std::vector<std::string> created_;  // namespaces made so far, for teardown
  std::map<Link, bool> cut_;
  bool direct_cut_ = false;
  std::map<Link, int> loss_;
  std::map<Link, std::unique_ptr<PacketDelayer>> delayers_;
};

}  // namespace kivo::test::netns

// Skips the current test, with the reason, where test networks cannot be built.
#define KIVO_REQUIRE_TEST_NETWORK()                                                              \
  do {                                                                                           \
    if (auto kivo_why = ::kivo::test::netns::TestNetwork::unavailable_reason())                  \
      GTEST_SKIP() << "test network unavailable: " << *kivo_why;                                 \
  } while (false)
