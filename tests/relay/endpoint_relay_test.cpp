// QUIC endpoints that reach each other through a real kivo-relay process on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/endpoint.hpp"
#include "tests/relay/relay_harness.hpp"
#include "tests/relay/relay_process.hpp"

namespace kivo::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using net::Connection;
using net::Endpoint;
using net::EndpointOptions;
using net::PathKind;

const std::string kAlpn = "kivo/test/relay/1";
constexpr std::string_view kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

EndpointOptions relay_options(const std::string& url, bool relay_only, std::string token = {}) {
  EndpointOptions o;
  o.alpns = {kAlpn};
  o.relay_urls = {url};
  o.relay_token = std::move(token);
  o.relay_only = relay_only;
  if (!relay_only) o.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
  o.relay_max_backoff = std::chrono::milliseconds(200);
  return o;
}

Endpoint bind(asio::io_context& io, EndpointOptions options) {
  auto ep = Endpoint::bind(io.get_executor(), std::move(options));
  require(ep.has_value(), ep ? "" : ep.error().message());
  return std::move(*ep);
}

// True when `ep` came online within `limit`. Racing with a timer is the only way to see that it
// does not: online() itself never gives up.
awaitable<bool> online_within(Endpoint& ep, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (ep.online() || timer.async_wait(asio::use_awaitable));
  co_return r.index() == 0;
}

// The selected path's kind, once the connection has one.
std::optional<PathKind> selected_kind(const Connection& c) {
  auto selected = c.selected_path();
  if (!selected) return std::nullopt;
  for (const auto& p : c.paths())
    if (p.id == *selected && p.selected) return p.addr.kind;
  return std::nullopt;
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Dials `server` from `client` and checks a request and a reply of `size` bytes each way on a
// fresh stream; returns both ends.
struct Ends {
  Connection dialled;
  Connection accepted;
};

awaitable<Connection> accept_one(Endpoint& server) {
  auto incoming = co_await server.accept();
  require(incoming.has_value(), "no incoming connection");
  auto conn = co_await incoming->handshake();
  require(conn.has_value(), conn ? "" : conn.error().message());
  co_return std::move(*conn);
}

awaitable<Connection> dial(Endpoint& client, net::EndpointAddr to) {
  auto conn = co_await client.connect(std::move(to), kAlpn);
  require(conn.has_value(), conn ? "" : conn.error().message());
  co_return std::move(*conn);
}

awaitable<Ends> connect(Endpoint& client, Endpoint& server) {
  net::EndpointAddr to = server.addr();
  auto both = co_await (dial(client, to) && accept_one(server));
  co_return Ends{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
}

Bytes pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) v[i] = static_cast<uint8_t>(seed + i * 131 + (i >> 9));
  return Bytes(std::move(v));
}

awaitable<void> echo_once(Connection& server) {
  auto bi = co_await server.accept_bi();
  require(bi.has_value(), "accept_bi failed");
  auto request = co_await bi->recv.read_to_end(64 << 20);
  require(request.has_value(), "reading the request failed");
  auto written = co_await bi->send.write(request->span());
  require(written.has_value(), "writing the reply failed");
  auto finished = co_await bi->send.finish();
  require(finished.has_value(), "finishing the reply failed");
}

awaitable<void> ask(Connection& client, size_t size, uint8_t seed) {
  auto bi = co_await client.open_bi();
  require(bi.has_value(), "open_bi failed");
  Bytes request = pattern(size, seed);
  auto written = co_await bi->send.write(request.span());
  require(written.has_value(), "writing the request failed");
  auto finished = co_await bi->send.finish();
  require(finished.has_value(), "finishing the request failed");
  auto reply = co_await bi->recv.read_to_end(64 << 20);
  require(reply.has_value(), "reading the reply failed");
  require(reply->size() == size && std::equal(reply->begin(), reply->end(), request.begin()),
          "the reply differs from the request");
}

awaitable<void> round_trip(Ends& ends, size_t size, uint8_t seed) {
  co_await (echo_once(ends.accepted) && ask(ends.dialled, size, seed));
}

TEST(EndpointRelay, RelayOnlyEndpointsExchangeStreamsThroughTheRelay) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto server = bind(io, relay_options(relay.url(), true));
    auto client = bind(io, relay_options(relay.url(), true));
    EXPECT_TRUE(server.local_addrs().empty()) << "relay-only mode bound a socket";
    co_await server.online();
    co_await client.online();
    auto addr = server.addr();
    require(addr.relay_url.has_value(), "the address carries no relay");
    EXPECT_EQ(addr.relay_url->as_str(), relay.url());
    EXPECT_TRUE(addr.direct_addresses.empty());

    auto ends = co_await connect(client, server);
    co_await round_trip(ends, 10, 1);
    co_await round_trip(ends, 3 << 20, 2);  // many packets: windows and pacing over the relay
    EXPECT_EQ(selected_kind(ends.dialled), PathKind::Relay);
    EXPECT_EQ(selected_kind(ends.accepted), PathKind::Relay);
    for (const auto& p : ends.dialled.paths()) EXPECT_EQ(p.addr.kind, PathKind::Relay);
    co_await client.close();
    co_await server.close();
  });
}

// The dialler tries the relay and the direct address together; the connection starts on
// whichever answers first and ends up on the direct path once that has proved itself.
TEST(EndpointRelay, DirectPathTakesOverFromTheRelay) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto server = bind(io, relay_options(relay.url(), false));
    auto client = bind(io, relay_options(relay.url(), false));
    co_await server.online();
    co_await client.online();
    auto addr = server.addr();
    require(addr.relay_url.has_value() && !addr.direct_addresses.empty(), "the address lacks relay or direct paths");
    auto ends = co_await connect(client, server);
    co_await round_trip(ends, 1000, 3);
    for (int i = 0; i < 200 && (selected_kind(ends.dialled) != PathKind::Direct ||
                                selected_kind(ends.accepted) != PathKind::Direct);
         ++i)
      co_await sleep(std::chrono::milliseconds(50));
    EXPECT_EQ(selected_kind(ends.dialled), PathKind::Direct);
    EXPECT_EQ(selected_kind(ends.accepted), PathKind::Direct);
    co_await round_trip(ends, 1 << 20, 4);
    co_await client.close();
    co_await server.close();
  });
}

// A dialler that only knows the relay reaches a peer that also has direct paths.
TEST(EndpointRelay, RelayOnlyDiallerReachesAMixedEndpoint) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto server = bind(io, relay_options(relay.url(), false));
    auto client = bind(io, relay_options(relay.url(), true));
    co_await server.online();
    co_await client.online();
    auto ends = co_await connect(client, server);
    co_await round_trip(ends, 100000, 5);
    EXPECT_EQ(selected_kind(ends.dialled), PathKind::Relay);
    co_await client.close();
    co_await server.close();
  });
}

// The dialler's home relay is not the peer's: it reaches the peer through the peer's relay with a
// client opened for it on demand.
TEST(EndpointRelay, PeerOnAnotherRelayIsReachedThroughItsRelay) {
  RelayProcess ours({"--listen", "127.0.0.1:0"});
  RelayProcess theirs({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto server = bind(io, relay_options(theirs.url(), true));
    auto client = bind(io, relay_options(ours.url(), true));
    co_await server.online();
    co_await client.online();
    auto ends = co_await connect(client, server);
    co_await round_trip(ends, 200000, 9);
    EXPECT_EQ(selected_kind(ends.dialled), PathKind::Relay);
    auto remote = ends.dialled.remote_address();
    require(remote.has_value(), "no remote address");
    EXPECT_EQ(remote->relay_url, theirs.url());
    co_await client.close();
    co_await server.close();
  });
}

TEST(EndpointRelay, OnlineOnlyWithAnAcceptedToken) {
  RelayProcess relay({"--listen", "127.0.0.1:0"}, {{"KIVO_RELAY_TOKEN", std::string(kToken)}});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    for (std::string wrong : {std::string(), std::string("wrong")}) {
      auto ep = bind(io, relay_options(relay.url(), true, wrong));
      bool online = co_await online_within(ep, std::chrono::milliseconds(1500));
      EXPECT_FALSE(online) << "token '" << wrong << "' was accepted";
      co_await ep.close();
    }
    auto ep = bind(io, relay_options(relay.url(), true, std::string(kToken)));
    co_await ep.online();
    co_await ep.close();
  });
}

TEST(EndpointRelay, OnlineWaitsForALiveRelay) {
  uint16_t dead_port = 0;
  {
    RelayProcess gone({"--listen", "127.0.0.1:0"});
    dead_port = gone.port();
  }
  run_async([&](asio::io_context& io) -> awaitable<void> {
    // No relays: online at once.
    EndpointOptions direct;
    direct.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
    auto plain = bind(io, direct);
    co_await plain.online();
    EXPECT_FALSE(plain.addr().relay_url.has_value());
    co_await plain.close();

    // Nothing listens at the relay's address: online never completes, and no relay is named.
    auto dead = bind(io, relay_options("http://127.0.0.1:" + std::to_string(dead_port), true));
    bool online = co_await online_within(dead, std::chrono::milliseconds(1500));
    EXPECT_FALSE(online);
    EXPECT_FALSE(dead.addr().relay_url.has_value());
    co_await dead.close();

    // A dead relay first in the list, a live one second: the live one becomes home.
    RelayProcess live({"--listen", "127.0.0.1:0"});
    auto options = relay_options("http://127.0.0.1:" + std::to_string(dead_port), true);
    options.relay_urls.push_back(live.url());
    auto second = bind(io, options);
    co_await second.online();
    require(second.addr().relay_url.has_value(), "no home relay");
    EXPECT_EQ(second.addr().relay_url->as_str(), live.url());
    co_await second.close();
  });
}

TEST(EndpointRelay, BindRefusesPlainHttpToAnotherMachine) {
  asio::io_context io;
  EndpointOptions o;
  o.relay_urls = {"http://relay.example.com"};
  auto ep = Endpoint::bind(io.get_executor(), o);
  ASSERT_FALSE(ep.has_value());
  EXPECT_NE(ep.error().message().find("http://"), std::string::npos) << ep.error().message();
}

// A peer address whose relay we could not use (plain http:// to another machine) and that has no
// direct address leaves nothing to try: the dial fails at once instead of timing out.
TEST(EndpointRelay, UnusableRelayOfAPeerIsNoPath) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto client = bind(io, relay_options(relay.url(), true));
    auto url = net::RelayUrl::parse("http://relay.example.com");
    require(url.has_value(), "URL refused");
    net::EndpointAddr to(net::SecretKey::generate().public_key(), *url, {});
    auto conn = co_await client.connect(to, kAlpn);
    require(!conn.has_value(), "connected to nowhere");
    EXPECT_EQ(conn.error().kind(), net::ConnectionError::Kind::Unreachable) << conn.error().message();
    co_await client.close();
  });
}

TEST(EndpointRelay, ConnectionsSurviveARelayRestart) {
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--listen", "127.0.0.1:0"});
  std::string port = std::to_string(relay->port());
  std::string url = relay->url();
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto server = bind(io, relay_options(url, true));
    auto client = bind(io, relay_options(url, true));
    co_await server.online();
    co_await client.online();
    auto ends = co_await connect(client, server);
    co_await round_trip(ends, 5000, 6);

    relay->kill();
    relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + port});
    co_await server.online();
    co_await client.online();
    // The old connection carries on once packets flow again (QUIC resends what was lost) ...
    co_await round_trip(ends, 50000, 7);
    // ... and a new one can be made.
    auto fresh = co_await connect(client, server);
    co_await round_trip(fresh, 5000, 8);
    EXPECT_EQ(selected_kind(fresh.dialled), PathKind::Relay);
    co_await client.close();
    co_await server.close();
  });
}

}  // namespace
}  // namespace kivo::test
