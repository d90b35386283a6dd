// Two QUIC endpoints behind the test network's NAT routers, meeting through a real kivo-relay on
// the public segment: where they can, they punch through to a direct path and move a stream
// across the switch; where they cannot (symmetric NAT, relay-only mode, a cut direct path) the
// relay carries the data. The core's and the routers' counters say where the bytes really went.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include "base/async/runtime.hpp"
#include "net/endpoint.hpp"
#include "tests/relay/relay_harness.hpp"
#include "tests/support/netns/test_network.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::test::netns {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::Connection;
using net::Endpoint;
using net::PathKind;

const std::string kAlpn = "kivo/test/paths/1";
constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kWriteChunk = 256 * 1024;

// The selected path's kind, once the connection has one.
std::optional<PathKind> selected_kind(const Connection& c) {
  auto selected = c.selected_path();
  if (!selected) return std::nullopt;
  for (const auto& p : c.paths())
    if (p.id == *selected) return p.addr.kind;
  return std::nullopt;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// The byte at `offset` of every test stream: no run repeats within a chunk, so a misplaced or
// duplicated chunk shows.
uint8_t pattern_at(uint64_t offset) { return static_cast<uint8_t>(offset * 131 + (offset >> 13) + (offset >> 23)); }

Bytes pattern(uint64_t offset, size_t size) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = pattern_at(offset + i);
  return Bytes(std::move(v));
}

// What the receiving end found: bytes read and whether each was where it belonged.
struct Received {
  uint64_t bytes = 0;
  bool identical = true;
  std::string error;
};

// `progress` follows the bytes read, for the test's own thread.
asio::awaitable<Received> receive_stream(Connection conn, std::atomic<uint64_t>* progress) {
  Received out;
  auto bi = co_await conn.accept_bi();
  if (!bi) {
    out.error = "accept_bi: " + bi.error().message();
    co_return out;
  }
  for (;;) {
    auto chunk = co_await bi->recv.read_chunk(kMiB);
    if (!chunk) {
      out.error = "read: " + chunk.error().message();
      co_return out;
    }
    if (!*chunk) break;
    for (uint8_t b : (*chunk)->span()) {
      if (b != pattern_at(out.bytes)) out.identical = false;
      ++out.bytes;
    }
    progress->store(out.bytes);
  }
  // The count goes back, so the sender knows everything arrived before it closes.
  uint8_t reply[8];
  for (int i = 0; i < 8; ++i) reply[i] = static_cast<uint8_t>(out.bytes >> (8 * i));
  auto written = co_await bi->send.write(std::span<const uint8_t>(reply));
  if (!written) out.error = "reply: " + written.error().message();
  auto finished = co_await bi->send.finish();
  if (!finished && out.error.empty()) out.error = "finish: " + finished.error().message();
  auto closed = co_await conn.closed();
  (void)closed;
  co_return out;
}

// A point in a stream where the sender waits (at most 30 s) until `may_go` holds, so the
// stream is known to run across whatever the test waits for there.
struct Hold {
  uint64_t at = 0;  // a multiple of kWriteChunk
  std::function<bool()> may_go;
};

// Sends `size` bytes of the pattern on a new stream, waiting at each hold.
asio::awaitable<std::string> send_some(Connection conn, uint64_t size, std::vector<Hold> holds) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return "open_bi: " + bi.error().message();
  for (uint64_t at = 0; at < size; at += kWriteChunk) {
    for (const auto& h : holds) {
      if (h.at != at) continue;
      for (int i = 0; i < 120 && !h.may_go(); ++i) co_await sleep_for(250ms);
    }
    Bytes chunk = pattern(at, static_cast<size_t>(std::min<uint64_t>(kWriteChunk, size - at)));
    auto written = co_await bi->send.write(std::move(chunk));
    if (!written) co_return "write at " + std::to_string(at) + ": " + written.error().message();
  }
  auto finished = co_await bi->send.finish();
  if (!finished) co_return "finish: " + finished.error().message();
  // Read to the end, so that the connection closes only after the receiver has finished its
  // half: closing on the eighth byte could beat the receiver's own finish.
  auto reply = co_await bi->recv.read_to_end(8);
  if (!reply) co_return "reply: " + reply.error().message();
  if (reply->size() != 8) co_return "reply of " + std::to_string(reply->size()) + " bytes";
  uint64_t count = 0;
  for (int i = 0; i < 8; ++i) count |= uint64_t((*reply)[i]) << (8 * i);
  if (count != size) co_return "the receiver counted " + std::to_string(count) + " bytes";
  conn.close(0, "done");
  co_return std::string();
}

// As send_some; a failed sender closes the connection, so the receiver does not wait forever.
asio::awaitable<std::string> send_stream(Connection conn, uint64_t size, std::vector<Hold> holds) {
  std::string error = co_await send_some(conn, size, std::move(holds));
  if (!error.empty()) conn.close(1, "the sender failed");
  co_return error;
}

struct EndpointSettings {
  bool relay_only = false;
};

// The rig with a relay on the public segment, one runtime on each host and an endpoint in each.
class PathsOnRig : public testing::Test {
protected:
  void SetUp() override {
    if (auto why = TestNetwork::unavailable_reason()) GTEST_SKIP() << "test network unavailable: " << *why;
    if (std::getenv("KIVO_TEST_NET_LOG")) spdlog::get("kivo::net")->set_level(spdlog::level::trace);
    net_.emplace();
    dir_.emplace("kivo-rig-paths");
    const std::string relay_address = TestNetwork::address(Node::relay);
    // Only loopback relays may use plain http, so this one has a certificate for its address.
    write_self_signed_certificate(*dir_ / "cert.pem", *dir_ / "key.pem", "IP:" + relay_address);
    relay_ = net_->spawn(Node::relay, KIVO_RELAY_PROGRAM,
                         {"--listen", relay_address + ":0", "--cert", (*dir_ / "cert.pem").string(), "--key",
                          (*dir_ / "key.pem").string()});
    auto ready = relay_->read_line();
    ASSERT_TRUE(ready && ready->starts_with("listening on https://" + relay_address + ":")) << ready.value_or("");
    url_ = ready->substr(std::string_view("listening on ").size());
    RuntimeOptions options;
    options.worker_threads = 2;
    rt_a_ = Runtime::create(net_->runtime_options(Node::host_a, options)).value();
    rt_b_ = Runtime::create(net_->runtime_options(Node::host_b, options)).value();
  }

  void TearDown() override {
    for (auto* ep : {&ep_a_, &ep_b_}) {
      if (!*ep) continue;
      Endpoint e = **ep;
      Runtime& rt = ep == &ep_a_ ? rt_a_ : rt_b_;
      rt.block_on([](Endpoint e) -> asio::awaitable<void> { co_await e.close(); }(e));
    }
    ep_a_.reset();
    ep_b_.reset();
    rt_a_.shutdown();
    rt_b_.shutdown();
  }

  // Binds an endpoint on each host (sockets opened on the host's own runtime) and waits until
  // both are online at the relay.
  void bind(EndpointSettings a = {}, EndpointSettings b = {}) {
    auto make = [this](Runtime& rt, EndpointSettings s) {
      return rt.block_on([](net::EndpointOptions o) -> asio::awaitable<Endpoint> {
        auto ep = Endpoint::bind(co_await asio::this_coro::executor, std::move(o));
        require(ep.has_value(), ep ? "" : ep.error().message());
        co_await ep->online();
        co_return std::move(*ep);
      }(options(s)));
    };
    ep_a_ = make(rt_a_, a);
    ep_b_ = make(rt_b_, b);
  }

  net::EndpointOptions options(EndpointSettings s) const {
    net::EndpointOptions o;
    o.alpns = {kAlpn};
    o.relay_urls = {url_};
    o.relay_ca_file = (*dir_ / "cert.pem").string();
    o.relay_only = s.relay_only;
    if (!s.relay_only) o.bind_addrs = {{asio::ip::address_v4::any(), 0}};
    o.relay_max_backoff = 200ms;
    return o;
  }

  // A dials B at `to` (B's full address unless given); returns both ends.
  std::pair<Connection, Connection> connect(std::optional<net::EndpointAddr> to = std::nullopt) {
    net::EndpointAddr target = to ? *to : ep_b_->addr();
    auto accepted = rt_b_.spawn([](Endpoint ep) -> asio::awaitable<Connection> {
      auto incoming = co_await ep.accept();
      require(incoming.has_value(), "no incoming connection");
      auto conn = co_await incoming->handshake();
      require(conn.has_value(), conn ? "" : conn.error().message());
      co_return std::move(*conn);
    }(*ep_b_));
    Connection dialled = rt_a_.block_on([](Endpoint ep, net::EndpointAddr to) -> asio::awaitable<Connection> {
      auto conn = co_await ep.connect(std::move(to), kAlpn);
      require(conn.has_value(), conn ? "" : conn.error().message());
      co_return std::move(*conn);
    }(*ep_a_, target));
    auto b = accepted.blocking_join();
    require(b.has_value(), b ? "" : b.error().message());
    return {dialled, *b};
  }

  bool both_direct(const std::pair<Connection, Connection>& ends) const {
    return selected_kind(ends.first) == PathKind::Direct && selected_kind(ends.second) == PathKind::Direct;
  }

  // Runs a transfer of `size` bytes from A to B. `watch` is called about every 100 ms with the
  // ends' selected path kinds until the transfer has ended.
  struct Outcome {
    std::string sender_error;
    Received received;
  };
  Outcome transfer(std::pair<Connection, Connection> ends, uint64_t size, std::vector<Hold> holds = {},
                   std::function<void(std::optional<PathKind>, std::optional<PathKind>)> watch = {}) {
    received_so_far_ = 0;
    auto receiving = rt_b_.spawn(receive_stream(ends.second, &received_so_far_));
    auto sending = rt_a_.spawn(send_stream(ends.first, size, std::move(holds)));
    // A guard against a hang, not a timing assertion.
    auto give_up = std::chrono::steady_clock::now() + 240s;
    while (!sending.is_finished() || !receiving.is_finished()) {
      if (watch) watch(selected_kind(ends.first), selected_kind(ends.second));
      std::this_thread::sleep_for(100ms);
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the transfer did not end within 240 s";
        ends.first.close(1, "given up");
        ends.second.close(1, "given up");
        give_up = std::chrono::steady_clock::time_point::max();
      }
    }
    Outcome out;
    auto s = sending.blocking_join();
    out.sender_error = s ? *s : s.error().message();
    auto r = receiving.blocking_join();
    if (r) out.received = *r;
    else out.received.error = r.error().message();
    return out;
  }

  // Waits (at most `limit`) until both ends are on a path of `kind`; the time it took.
  static std::optional<std::chrono::milliseconds> wait_for(const std::pair<Connection, Connection>& ends,
                                                           PathKind kind, std::chrono::milliseconds limit) {
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < limit) {
      if (selected_kind(ends.first) == kind && selected_kind(ends.second) == kind)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  static void expect_complete(const Outcome& o, uint64_t size) {
    EXPECT_EQ(o.sender_error, "");
    EXPECT_EQ(o.received.error, "");
    EXPECT_EQ(o.received.bytes, size);
    EXPECT_TRUE(o.received.identical);
  }

  std::optional<TestNetwork> net_;
  std::optional<TempDir> dir_;
  std::unique_ptr<Process> relay_;
  std::string url_;
  Runtime rt_a_, rt_b_;
  std::optional<Endpoint> ep_a_, ep_b_;
  std::atomic<uint64_t> received_so_far_ = 0;
};

// Behind two endpoint-independent NATs the dialler knows only the peer's relay; the candidate
// exchange and the probes find the direct path, and the stream moves onto it mid-way.
TEST_F(PathsOnRig, PunchesThroughTwoNatsAndMovesTheStreamOntoTheDirectPath) {
  bind();
  // Each end learns its router's public address from the relay (which may tell it a moment
  // after letting it in).
  for (auto [ep, router] : {std::pair{&ep_a_, Node::router_a}, std::pair{&ep_b_, Node::router_b}}) {
    bool has_public = false;
    for (int i = 0; i < 100 && !has_public; ++i) {
      for (const auto& a : (*ep)->addr().direct_addresses)
        has_public |= a.address().to_string() == TestNetwork::address(router);
      if (!has_public) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(has_public) << TestNetwork::address(router);
  }
  net::EndpointAddr relay_only_addr(ep_b_->id(), ep_b_->addr().relay_url, {});
  auto ends = connect(relay_only_addr);

  constexpr uint64_t kSize = 64 * kMiB;
  std::atomic<bool> direct_seen = false;
  auto both_direct = [&] { return this->both_direct(ends); };
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> switched_after;
  auto outcome = transfer(ends, kSize, {{4 * kMiB, both_direct}}, [&](auto a, auto b) {
    if (!switched_after && a == PathKind::Direct && b == PathKind::Direct)
      switched_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    direct_seen = direct_seen || (a == PathKind::Direct && b == PathKind::Direct);
  });
  expect_complete(outcome, kSize);
  EXPECT_TRUE(direct_seen);
  if (switched_after) std::cout << "[ figures  ] both ends direct after " << switched_after->count() << " ms\n";
  // Each end lists the relay, kept as the fallback, beside the selected direct path.
  for (const Connection* c : {&ends.first, &ends.second}) {
    auto paths = c->paths();
    size_t selected = 0, relays = 0;
    for (const auto& p : paths) {
      selected += p.selected;
      relays += p.addr.kind == PathKind::Relay;
      if (p.selected) EXPECT_EQ(p.id, c->selected_path());
    }
    EXPECT_EQ(selected, 1u);
    EXPECT_EQ(relays, 1u);
  }

  auto core = net_->core_counters();
  // Most of the stream crossed the core between the routers, not through the relay, and a
  // path that loses nothing carries each packet once.
  EXPECT_GT(core.a_to_b.bytes, kSize / 2);
  EXPECT_LT(core.a_to_b.bytes, kSize + kSize / 8);
  EXPECT_GT(net_->router_counters(Side::b).from_peer.bytes, kSize / 2);
  EXPECT_GT(net_->router_counters(Side::a).from_peer.packets, 0u);
}

// When the direct path dies under a running stream, both ends fall back to the relay within a few
// seconds and the stream goes on there; packets that were still on their way over the old path
// do not bring it back.
TEST_F(PathsOnRig, ADirectPathThatDiesFallsBackToTheRelayAndTheStreamGoesOn) {
  bind();
  auto ends = connect();
  constexpr uint64_t kSize = 24 * kMiB;
  std::atomic<bool> cut = false;
  bool back_on_relay = false, direct_again = false;
  CoreCounters at_cut;
  // The first 4 MiB wait for the direct path; the cut comes once 8 MiB have arrived, and the
  // sender holds the rest back until then.
  auto outcome = transfer(
      ends, kSize, {{4 * kMiB, [&] { return both_direct(ends); }}, {12 * kMiB, [&] { return cut.load(); }}},
      [&](auto a, auto b) {
        if (!cut && received_so_far_ >= 8 * kMiB) {
          net_->cut_direct();
          at_cut = net_->core_counters();
          cut = true;
        }
        if (!cut) return;
        if (a == PathKind::Relay && b == PathKind::Relay) back_on_relay = true;
        if (back_on_relay && (a == PathKind::Direct || b == PathKind::Direct)) direct_again = true;
      });
  expect_complete(outcome, kSize);
  EXPECT_TRUE(back_on_relay);
  EXPECT_FALSE(direct_again);
  auto core = net_->core_counters();
  EXPECT_GT(at_cut.a_to_b.bytes, 4 * kMiB);  // the first part went direct
  EXPECT_GT(core.cut_dropped.packets, 0u);
  // What was left after the cut crossed the relay.
  EXPECT_GT(core.relay_to_b.bytes - at_cut.relay_to_b.bytes, kSize - 12 * kMiB);
}

// The relay stays the fallback for as long as the connection lives: once a cut direct path heals,
// fresh probes prove it again and it takes over once more.
TEST_F(PathsOnRig, AHealedDirectPathTakesOverAgain) {
  bind();
  auto ends = connect();
  ASSERT_TRUE(wait_for(ends, PathKind::Direct, 20s)) << "never went direct";
  net_->cut_direct();
  // Keep-alive probes stop getting answers; both ends give up on the path.
  ASSERT_TRUE(wait_for(ends, PathKind::Relay, 20s)) << "did not fall back to the relay";
  net_->restore_direct();
  auto back = wait_for(ends, PathKind::Direct, 20s);
  ASSERT_TRUE(back) << "did not return to the direct path";
  std::cout << "[ figures  ] direct again " << back->count() << " ms after the link healed\n";
  constexpr uint64_t kSize = 4 * kMiB;
  auto before = net_->core_counters();
  auto outcome = transfer(ends, kSize);
  expect_complete(outcome, kSize);
  EXPECT_GT(net_->core_counters().a_to_b.bytes - before.a_to_b.bytes, kSize);
}

// With loss and delay on both WAN links (about 10 % loss each way, 200 ms round trip) the ends
// still punch through and the stream arrives whole. Without copies of the packets on the lossy
// path it would crawl at a few tens of KB/s and not finish in the guard's time.
TEST_F(PathsOnRig, PunchesThroughAndDeliversOverLossyDelayedLinks) {
  for (Side side : {Side::a, Side::b}) {
    net_->set_loss(TestNetwork::wan(side), 5);
    net_->set_delay(TestNetwork::wan(side), 50ms);
  }
  bind();
  auto ends = connect();
  constexpr uint64_t kSize = 64 * kMiB;
  bool direct_seen = false;
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::milliseconds> switched_after;
  auto outcome = transfer(ends, kSize, {{kWriteChunk, [&] { return both_direct(ends); }}}, [&](auto a, auto b) {
    if (!direct_seen && a == PathKind::Direct && b == PathKind::Direct)
      switched_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    direct_seen = direct_seen || (a == PathKind::Direct && b == PathKind::Direct);
  });
  if (switched_after) std::cout << "[ figures  ] both ends direct after " << switched_after->count() << " ms\n";
  std::cout << "[ figures  ] " << kSize / 1024 << " KiB over lossy links in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
  expect_complete(outcome, kSize);
  EXPECT_TRUE(direct_seen);
  auto core = net_->core_counters();
  EXPECT_GT(core.loss_dropped.packets, 0u);
  // The lossy path got copies of the packets: more than the stream crossed between the routers.
  EXPECT_GT(core.a_to_b.bytes, kSize + kSize / 2);
}

// The routers forget an idle UDP mapping after 2 s here; the probes on the selected direct path
// keep the mappings alive through a long idle spell, so the connection stays direct and its next
// stream goes straight through.
TEST_F(PathsOnRig, AnIdleConnectionKeepsItsDirectPathOpen) {
  for (Node router : {Node::router_a, Node::router_b}) {
    for (const char* name : {"net.netfilter.nf_conntrack_udp_timeout=2", "net.netfilter.nf_conntrack_udp_timeout_stream=2"}) {
      auto r = net_->run(router, "/usr/sbin/sysctl", {"-w", name});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }
  bind();
  auto ends = connect();
  ASSERT_TRUE(wait_for(ends, PathKind::Direct, 20s)) << "never went direct";
  auto dropped = [&] {
    return net_->router_counters(Side::a).dropped_unsolicited.packets +
           net_->router_counters(Side::b).dropped_unsolicited.packets;
  };
  // Probes that raced the other side's first one may still be on their way.
  std::this_thread::sleep_for(500ms);
  const auto dropped_when_direct = dropped();
  bool left_direct = false;
  for (int i = 0; i < 80; ++i) {  // 8 s without any stream
    left_direct = left_direct || !both_direct(ends);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(left_direct);
  auto before = net_->core_counters();
  constexpr uint64_t kSize = 4 * kMiB;
  auto outcome = transfer(ends, kSize);
  expect_complete(outcome, kSize);
  EXPECT_GT(net_->core_counters().a_to_b.bytes - before.a_to_b.bytes, kSize);
  // A mapping that had expired would have turned the peer's next packet away.
  EXPECT_EQ(dropped(), dropped_when_direct);
}

// Which routers map a new port for each destination.
struct SymmetricCase {
  const char* name;
  bool a, b;
};

class SymmetricNat : public PathsOnRig, public testing::WithParamInterface<SymmetricCase> {};

// A symmetric NAT gives the peer's probes nowhere to land: the connection stays on the relay,
// which carries the whole stream, and nothing is delivered straight from the other router.
TEST_P(SymmetricNat, KeepsTheConnectionOnTheRelay) {
  if (!net_) return;
  if (GetParam().a) net_->set_nat(Side::a, NatMode::symmetric);
  if (GetParam().b) net_->set_nat(Side::b, NatMode::symmetric);
  bind();
  auto ends = connect();
  constexpr uint64_t kSize = 8 * kMiB;
  bool direct_seen = false;
  // The probes keep going for the whole transfer; a few seconds of it is plenty to show that
  // none gets through.
  auto slow_start = [start = std::chrono::steady_clock::now()] { return std::chrono::steady_clock::now() - start > 3s; };
  auto outcome = transfer(ends, kSize, {{kMiB, slow_start}}, [&](auto a, auto b) {
    direct_seen = direct_seen || a == PathKind::Direct || b == PathKind::Direct;
  });
  expect_complete(outcome, kSize);
  EXPECT_FALSE(direct_seen);
  EXPECT_EQ(selected_kind(ends.first), PathKind::Relay);
  EXPECT_EQ(net_->router_counters(Side::a).from_peer.packets, 0u);
  EXPECT_EQ(net_->router_counters(Side::b).from_peer.packets, 0u);
  // The probes were tried, and the routers turned them away.
  EXPECT_GT(net_->router_counters(Side::a).sent_to_peer.packets + net_->router_counters(Side::b).sent_to_peer.packets, 0u);
  EXPECT_GT(net_->core_counters().relay_to_b.bytes, kSize);
}

INSTANTIATE_TEST_SUITE_P(Nats, SymmetricNat,
                         testing::Values(SymmetricCase{"DiallerSide", true, false},
                                         SymmetricCase{"AcceptorSide", false, true},
                                         SymmetricCase{"BothSides", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which ends run in relay-only mode.
struct RelayOnlyCase {
  const char* name;
  bool a, b;
};

class RelayOnly : public PathsOnRig, public testing::WithParamInterface<RelayOnlyCase> {};

// A relay-only end never sends a packet to the peer's direct address, even when the peer's
// address names direct addresses and the peer itself could use them.
TEST_P(RelayOnly, NeverSendsAPacketToADirectAddress) {
  if (!net_) return;
  bind({GetParam().a}, {GetParam().b});
  auto target = ep_b_->addr();
  if (!GetParam().b) {
    // The dialler is told about the direct addresses and must leave them alone.
    net::EndpointAddr with_direct(ep_b_->id(), target.relay_url,
                                  {{asio::ip::make_address(TestNetwork::address(Node::host_b)), 4000},
                                   {asio::ip::make_address(TestNetwork::address(Node::router_b)), 4000}});
    for (const auto& a : target.direct_addresses) with_direct.direct_addresses.insert(a);
    target = with_direct;
  } else {
    EXPECT_TRUE(target.direct_addresses.empty());
  }
  auto ends = connect(target);
  constexpr uint64_t kSize = 8 * kMiB;
  auto a_while = [start = std::chrono::steady_clock::now()] { return std::chrono::steady_clock::now() - start > 3s; };
  bool direct_seen = false;
  auto outcome = transfer(ends, kSize, {{kMiB, a_while}}, [&](auto a, auto b) {
    direct_seen = direct_seen || a == PathKind::Direct || b == PathKind::Direct;
  });
  expect_complete(outcome, kSize);
  EXPECT_FALSE(direct_seen);
  auto core = net_->core_counters();
  EXPECT_EQ(core.a_to_b.packets, 0u);
  EXPECT_EQ(core.b_to_a.packets, 0u);
  EXPECT_EQ(net_->router_counters(Side::a).sent_to_peer.packets, 0u);
  EXPECT_EQ(net_->router_counters(Side::b).sent_to_peer.packets, 0u);
  EXPECT_GT(core.relay_to_b.bytes, kSize);
}

INSTANTIATE_TEST_SUITE_P(Ends, RelayOnly,
                         testing::Values(RelayOnlyCase{"Dialler", true, false},
                                         RelayOnlyCase{"Acceptor", false, true},
                                         RelayOnlyCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo::test::netns
