// The test network's shape: who reaches whom, what the routers hide, code and programs placed on
// nodes, and the rig's clean-up.
#include "tests/support/netns/test_network.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/netns/udp_socket.hpp"
#include "tests/support/netns/rig_names.hpp"
#include "tests/support/netns/system_tools.hpp"

namespace kivo::test::netns {
namespace {

using namespace std::chrono_literals;

// `ip netns` keeps one entry per named namespace in /run/netns, so looking for the entry is enough
// and no tool has to run.
bool namespace_exists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

// A network namespace belongs to a thread, not to the process, hence thread-self: /proc/self would
// show the main thread's. The link text names the namespace, so equal strings mean the same one.
std::string own_namespace() { return std::filesystem::read_symlink("/proc/thread-self/ns/net").string(); }

TEST(TestNetwork, HostsReachTheRelayThroughTheirNat) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  // The kernel ties a socket to the namespace of the thread that opened it, so it stays on the
  // relay after run_in returns and the test thread can use it below.
  auto relay = net.run_in(Node::relay, [] { return UdpSocket::bound(3478); });

  for (Side side : {Side::a, Side::b}) {
    SCOPED_TRACE(side == Side::a ? "side a" : "side b");
    auto host = net.run_in(TestNetwork::host(side), [] { return UdpSocket::bound(); });
    ASSERT_TRUE(host.send_to(TestNetwork::address(Node::relay), 3478, "hello"));
    auto seen = relay.receive(2s);
    ASSERT_TRUE(seen);
    // The relay sees the router's public address, and the endpoint-independent NAT kept the port.
    EXPECT_EQ(seen->from_address, TestNetwork::address(TestNetwork::router(side)));
    EXPECT_EQ(seen->from_port, host.local_port());
    EXPECT_EQ(seen->payload, "hello");

    // The reply has to follow the hello and go to the address seen in it: the way back through the
    // router exists only because the host sent first.
    relay.send_to(seen->from_address, seen->from_port, "welcome");
    auto answer = host.receive(2s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->from_address, TestNetwork::address(Node::relay));
    EXPECT_EQ(answer->payload, "welcome");

    auto router = net.router_counters(side);
    EXPECT_EQ(router.from_relay.packets, 1u);
    EXPECT_EQ(router.from_peer.packets, 0u);
  }
  // One hello and one welcome per side make exactly one packet in each of the four relay
  // directions. The last sum is zero only if neither side's traffic crossed to the other.
  auto core = net.core_counters();
  EXPECT_EQ(core.a_to_relay.packets, 1u);
  EXPECT_EQ(core.relay_to_a.packets, 1u);
  EXPECT_EQ(core.b_to_relay.packets, 1u);
  EXPECT_EQ(core.relay_to_b.packets, 1u);
  EXPECT_EQ(core.a_to_b.packets + core.b_to_a.packets, 0u);
}

TEST(TestNetwork, RoutersKeepTheirLansPrivate) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  auto relay = net.run_in(Node::relay, [] { return UdpSocket::bound(); });
  auto host_a = net.run_in(Node::host_a, [] { return UdpSocket::bound(); });
  // A fixed port with a live listener gives both sends below a real target, so silence there means
  // the network stopped them and not that nobody was listening.
  auto host_b = net.run_in(Node::host_b, [] { return UdpSocket::bound(4000); });

  // Nothing has gone out from B, so its router has no mapping to deliver this to.
  relay.send_to(TestNetwork::address(Node::router_b), 4000, "unsolicited");
  // A private address means nothing on the public side: the core has no route to it.
  host_a.send_to(TestNetwork::address(Node::host_b), 4000, "to a private address");
  // A single wait covers both datagrams, since either one would end it. It also gives them time to
  // reach the routers before the counters are read.
  EXPECT_FALSE(host_b.receive(300ms));

  auto router_b = net.router_counters(Side::b);
  // The count is 1 and not 2 because only the relay's datagram gets as far as this router; host
  // A's is lost at the core.
  EXPECT_EQ(router_b.dropped_unsolicited.packets, 1u);
  EXPECT_EQ(router_b.from_relay.packets, 0u);
  // Counted as an attempt toward the other side, though the core never forwarded it.
  EXPECT_EQ(net.router_counters(Side::a).sent_to_peer.packets, 1u);
  EXPECT_EQ(net.core_counters().a_to_b.packets, 0u);
}

TEST(TestNetwork, ProgramsRunOnTheirNodeWithoutIpv6OrWayOut) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  const auto ip = find_tool("ip");

  auto addresses = net.run(Node::host_a, ip, {"-o", "addr", "show"});
  ASSERT_EQ(addresses.status, 0) << addresses.err;
  EXPECT_NE(addresses.out.find("inet 10.0.1.2/24"), std::string::npos) << addresses.out;
  // The listing covers all interfaces, loopback included, so even a ::1 there would fail this.
  EXPECT_EQ(addresses.out.find("inet6"), std::string::npos) << addresses.out;

  auto core_routes = net.run(Node::core, ip, {"-4", "route", "show"});
  ASSERT_EQ(core_routes.status, 0) << core_routes.err;
  // Without a default route the core has nowhere to send a packet whose destination matches none
  // of its own routes.
  EXPECT_EQ(core_routes.out.find("default"), std::string::npos) << core_routes.out;
  auto host_routes = net.run(Node::host_b, ip, {"-4", "route", "show"});
  EXPECT_NE(host_routes.out.find("default via 10.0.2.1"), std::string::npos) << host_routes.out;

  // Environment changes reach the program through `ip netns exec`.
  auto shell = net.run(Node::relay, find_tool("sh"), {"-c", "echo $KIVO_RIG_PROBE"}, {{"KIVO_RIG_PROBE", "relay"}});
  EXPECT_EQ(shell.out, "relay\n");
}

TEST(TestNetwork, CodeRunsOnItsNodeAndTheCallerStaysHome) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  const std::string home = own_namespace();
  // Serves as a probe: binding to an address that no local interface has fails, so a successful
  // bind shows that the calling thread is on host A. It then returns the namespace it ran in for
  // comparison.
  auto bind_host_a_address = [] {
    // Only host A has this address.
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.0.1.2", &local.sin_addr);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::close(fd);
    // The result was saved and the descriptor closed first, so the throwing path leaks nothing.
    if (rc != 0) throw std::runtime_error("10.0.1.2 is not here");
    return own_namespace();
  };

  std::string host_a_namespace = net.run_in(Node::host_a, bind_host_a_address);
  EXPECT_NE(host_a_namespace, home);
  // Also shows that an exception thrown by code on a node reaches the caller with its type intact.
  EXPECT_THROW(net.run_in(Node::host_b, bind_host_a_address), std::runtime_error);

  // Declared outside the block because the thread's code refers to it and the result is read after
  // the thread handle is gone.
  std::promise<std::string> seen;
  {
    auto thread = net.thread_in(Node::host_a, [&](std::stop_token) { seen.set_value(bind_host_a_address()); });
  }
  EXPECT_EQ(seen.get_future().get(), host_a_namespace);
  EXPECT_EQ(own_namespace(), home);
}

TEST(TestNetwork, RuntimeThreadsLiveOnTheirNode) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork net;
  auto relay = net.run_in(Node::relay, [] { return UdpSocket::bound(); });
  RuntimeOptions options;
  options.worker_threads = 2;
  Runtime host_b = Runtime::create(net.runtime_options(Node::host_b, options)).value();

  // The socket is opened inside the coroutine, thus on a runtime thread. Opened in the test body,
  // it would belong to the test's own namespace. The port is taken by value, so the coroutine
  // keeps its own copy across suspensions.
  auto send = [](std::uint16_t port) -> asio::awaitable<std::string> {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    asio::ip::udp::endpoint relay_endpoint(asio::ip::make_address_v4(TestNetwork::address(Node::relay)), port);
    auto payload = asio::buffer(std::string_view("from a task"));
    auto sent = co_await socket.async_send_to(payload, relay_endpoint, asio::use_awaitable);
    EXPECT_EQ(sent, payload.size());
    co_return current_thread_name();
  };
  std::string thread = host_b.block_on(send(relay.local_port()));
  EXPECT_TRUE(thread.starts_with("host-b-")) << thread;
  auto seen = relay.receive(2s);
  ASSERT_TRUE(seen);
  // The thread name alone proves no placement; router B's address as the source shows that the
  // packet really left from host B.
  EXPECT_EQ(seen->from_address, TestNetwork::address(Node::router_b));
  EXPECT_EQ(seen->payload, "from a task");
}

TEST(TestNetwork, TeardownEndsProcessesAndRemovesEveryNamespace) {
  KIVO_REQUIRE_TEST_NETWORK();
  std::vector<std::string> names;
  // Outlives the network on purpose: the process must be ended by the rig's teardown, not by the
  // destruction of this handle.
  std::unique_ptr<Process> sleeper;
  {
    TestNetwork net;
    for (Node node : {Node::core, Node::relay, Node::router_a, Node::router_b, Node::host_a, Node::host_b}) {
      names.push_back(net.namespace_name(node));
      EXPECT_TRUE(namespace_exists(names.back()));
    }
    net.set_delay(Link::wan_a, 10ms);
    // `exec` replaces the shell, so the sleep keeps the spawned pid. Reading "started" first makes
    // sure the program is running when teardown begins.
    sleeper = net.spawn(Node::host_a, find_tool("sh"), {"-c", "echo started; exec sleep 60"});
    ASSERT_EQ(sleeper->read_line(), "started");
  }
  for (const auto& name : names) EXPECT_FALSE(namespace_exists(name)) << name;
  // A killed process is reported as 128 plus the signal number, here 128 + 9 = 137; a sleep that
  // ran to its end would give 0.
  EXPECT_EQ(sleeper->wait().status, 128 + SIGKILL);
}

TEST(TestNetwork, StartupRemovesOnlyRigsOfEndedProcesses) {
  KIVO_REQUIRE_TEST_NETWORK();
  const auto ip = find_tool("ip");
  Process ended(find_tool("true"), {});
  pid_t ended_pid = ended.pid();
  // Reaps the process, so its pid no longer names a live or zombie process when the rig below
  // checks it.
  ended.wait();

  struct Case {
    std::string name;
    bool kept;
  };
  const Case cases[] = {
      {"kivo-rig-" + std::to_string(ended_pid) + "-1-0-core", false},
      // A live pid that another process had before: its start time differs.
      {"kivo-rig-" + std::to_string(::getpid()) + "-1-0-core", false},
      // This process's own, as a rig of a test running in parallel would be.
      {new_rig_prefix() + "core", true},
  };
  // All the namespaces must exist before the rig is constructed, because its startup does the
  // removing.
  for (const auto& c : cases) run_checked(ip, {"netns", "add", c.name});
  { TestNetwork net; }
  for (const auto& c : cases) {
    EXPECT_EQ(namespace_exists(c.name), c.kept) << c.name;
    // Runs for each case, even after a failed expectation, so the kept namespace does not outlast
    // the test.
    remove_namespace(c.name);
  }
}

TEST(TestNetwork, TwoRigsAtOnceStayApart) {
  KIVO_REQUIRE_TEST_NETWORK();
  TestNetwork one;
  TestNetwork two;
  EXPECT_NE(one.namespace_name(Node::relay), two.namespace_name(Node::relay));

  // Same addresses and ports in both; each relay hears only its own rig.
  auto relay_one = one.run_in(Node::relay, [] { return UdpSocket::bound(3478); });
  // Ports are counted per namespace. Were both relays in one, this second bind to 3478 would fail
  // and throw.
  auto relay_two = two.run_in(Node::relay, [] { return UdpSocket::bound(3478); });
  auto host_one = one.run_in(Node::host_a, [] { return UdpSocket::bound(); });
  auto host_two = two.run_in(Node::host_a, [] { return UdpSocket::bound(); });
  host_one.send_to(TestNetwork::address(Node::relay), 3478, "one");
  host_two.send_to(TestNetwork::address(Node::relay), 3478, "two");

  auto got_one = relay_one.receive(2s);
  auto got_two = relay_two.receive(2s);
  ASSERT_TRUE(got_one);
  ASSERT_TRUE(got_two);
  EXPECT_EQ(got_one->payload, "one");
  EXPECT_EQ(got_two->payload, "two");
  EXPECT_FALSE(relay_one.receive(200ms));
  // No further wait is needed: the 200 ms spent on the first relay gave a stray datagram the same
  // time to arrive here.
  EXPECT_FALSE(relay_two.receive(0ms));
  EXPECT_EQ(one.core_counters().a_to_relay.packets, 1u);
  EXPECT_EQ(two.core_counters().a_to_relay.packets, 1u);
}

}  // namespace
}  // namespace kivo::test::netns
