// Connections over real QUIC on loopback: identities, refusals, closing and time-outs.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

namespace kivo::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using test::AsyncLoop;
using test::LoopbackPair;

TEST(Connection, EchoRoundTripOnOneStream) {
  AsyncLoop loop;
  LoopbackPair pair(loop.executor());
  auto server = [&]() -> asio::awaitable<void> {
    auto conn = co_await pair.accept();
    EXPECT_TRUE(conn);
    if (!conn) co_return;
    auto bi = co_await conn->accept_bi();
    EXPECT_TRUE(bi);
    if (!bi) co_return;
    auto request = co_await bi->recv.read_to_end(1 << 20);
    EXPECT_TRUE(request);
    auto reply = Bytes::copy_from("echo: " + test::text(*request));
    EXPECT_TRUE(co_await bi->send.write(reply));
    EXPECT_TRUE(co_await bi->send.finish());
    co_await conn->closed();
  };
  auto client = [&]() -> asio::awaitable<std::string> {
    auto conn = co_await pair.connect();
    EXPECT_TRUE(conn) << conn.error().report();
    if (!conn) co_return "";
    auto bi = co_await conn->open_bi();
    EXPECT_TRUE(bi);
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("hello")));
    EXPECT_TRUE(co_await bi->send.finish());
    auto reply = co_await bi->recv.read_to_end(1 << 20);
    EXPECT_TRUE(reply) << reply.error().report();
    conn->close(0, "done");
    co_return reply ? test::text(*reply) : "";
  };
  auto reply = loop.run([&]() -> asio::awaitable<std::string> { co_return co_await (server() && client()); }());
  EXPECT_EQ(reply, "echo: hello");
  loop.run(pair.close());
}

TEST(Connection, BothEndsKnowEachOthersIdTheAlpnAndTheirRoles) {
  AsyncLoop loop;
  LoopbackPair pair(loop.executor());
  auto ends = loop.run(pair.connected());
  EXPECT_EQ(ends.client.remote_id(), pair.server.id());
  EXPECT_EQ(ends.server.remote_id(), pair.client.id());
  EXPECT_EQ(ends.client.alpn(), test::kTestAlpn);
  EXPECT_EQ(ends.server.alpn(), test::kTestAlpn);
  EXPECT_TRUE(ends.client.is_dialler());
  EXPECT_FALSE(ends.server.is_dialler());
  EXPECT_NE(ends.client.stable_id(), ends.server.stable_id());
  EXPECT_FALSE(ends.client.close_reason());

  // The selected path is the peer's real loopback address, a direct one.
  auto remote = ends.client.remote_address();
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->kind, PathKind::Direct);
  EXPECT_EQ(remote->ip, pair.server.local_addrs().front());
  auto paths = ends.server.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].selected && paths[0].validated);
  EXPECT_EQ(ends.server.selected_path(), paths[0].id);
  EXPECT_EQ(paths[0].addr.ip, pair.client.local_addrs().front());
  loop.run(pair.close());
}

TEST(Connection, EveryBindHasAFreshIdentity) {
  AsyncLoop loop;
  auto a = test::bind_loopback(loop.executor());
  auto b = test::bind_loopback(loop.executor());
  EXPECT_NE(a.id(), b.id());
  EXPECT_EQ(a.id(), a.secret_key().public_key());
  loop.run(a.close());
  loop.run(b.close());
}

TEST(Connection, DialsEveryAddressAtOnceAndSettlesOnTheOneThatAnswers) {
  AsyncLoop loop;
  // Bound to every interface, both families where the machine has them.
  EndpointOptions any;
  any.alpns = {test::kTestAlpn};
  auto server = Endpoint::bind(loop.executor(), any);
  ASSERT_TRUE(server);
  auto client = Endpoint::bind(loop.executor(), EndpointOptions{});
  ASSERT_TRUE(client);
  auto addr = server->addr();
  EXPECT_EQ(addr.id, server->id());
  ASSERT_FALSE(addr.direct_addresses.empty());
  uint16_t port = addr.direct_addresses.begin()->port();
  // Addresses where nobody answers (documentation ranges) go along.
  addr.direct_addresses.emplace(asio::ip::make_address("192.0.2.1"), port);
  addr.direct_addresses.emplace(asio::ip::make_address("2001:db8::1"), port);
  auto accepted = std::make_shared<std::optional<Connection>>();
  auto accept = [&]() -> asio::awaitable<void> {
    auto incoming = co_await server->accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->handshake();
    if (conn) *accepted = std::move(*conn);
  };
  asio::co_spawn(loop.executor(), accept(), asio::detached);
  auto conn = loop.run(client->connect(addr, test::kTestAlpn));
  ASSERT_TRUE(conn) << conn.error().report();
  auto paths = conn->paths();
  EXPECT_GE(paths.size(), 3u);
  int selected = 0;
  for (const auto& p : paths) {
    if (p.selected) {
      ++selected;
      EXPECT_TRUE(p.validated);
      EXPECT_NE(p.addr.ip.address().to_string(), "192.0.2.1");
      EXPECT_NE(p.addr.ip.address().to_string(), "2001:db8::1");
    }
  }
  EXPECT_EQ(selected, 1);
  conn->close(0, "done");
  loop.run(client->close());
  loop.run(server->close());
}

// Dialling mistakes that the handshake must refuse, and what the dialler is told.
struct RefusalCase {
  const char* name;
  bool pin_other_id;
  bool without_key;
  std::string alpn;
  bool remote;           // the acceptor refused (rather than the dialler)
  uint64_t tls_alert;    // the alert that ended the handshake
  bool acceptor_sees_it; // the ALPN was fine, so the acceptor learnt of the attempt
};

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, HandshakeFailsAndOnlyTheGoodConnectionIsAccepted) {
  const auto& c = GetParam();
  AsyncLoop loop;
  EndpointOptions client_options;
  client_options.dial_without_key = c.without_key;
  LoopbackPair pair(loop.executor(), {}, client_options);
  auto good_client = test::bind_loopback(loop.executor());

  // The acceptor records the outcome of every handshake it sees, in order, and keeps the good
  // connection open.
  std::vector<bool> handshakes;
  std::optional<Connection> accepted;
  // The dialler keeps its good connection too: closed before the acceptor took it, it would
  // reach the acceptor as one more failed handshake, and the acceptor would wait for another.
  std::optional<Connection> dialled;
  auto acceptor = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto incoming = co_await pair.server.accept();
      if (!incoming) co_return;
      auto conn = co_await incoming->handshake();
      handshakes.push_back(conn.has_value());
      if (conn) {
        accepted = std::move(*conn);
        co_return;
      }
    }
  };
  auto dialler = [&]() -> asio::awaitable<std::optional<ConnectionError>> {
    auto to = test::loopback_addr(pair.server);
    if (c.pin_other_id) to.id = SecretKey::generate().public_key();
    auto bad = co_await pair.client.connect(to, c.alpn);
    EXPECT_FALSE(bad);
    auto good = co_await good_client.connect(test::loopback_addr(pair.server), test::kTestAlpn);
    EXPECT_TRUE(good) << good.error().report();
    if (good) dialled = std::move(*good);
    if (bad) co_return std::nullopt;
    co_return bad.error();
  };
  auto result = loop.run([&]() -> asio::awaitable<std::optional<ConnectionError>> {
    auto r = co_await (acceptor() && dialler());
    co_return std::move(r);
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->kind(), ConnectionError::Kind::TransportError) << result->message();
  EXPECT_EQ(result->code(), 0x100 + c.tls_alert) << result->message();
  EXPECT_EQ(result->remote(), c.remote) << result->message();
  std::vector<bool> expected = c.acceptor_sees_it ? std::vector<bool>{false, true} : std::vector<bool>{true};
  EXPECT_EQ(handshakes, expected);
  loop.run(good_client.close());
  loop.run(pair.close());
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, Refusal,
    testing::Values(RefusalCase{"DiallerExpectsAnotherId", true, false, test::kTestAlpn, false, 42, true},
                    RefusalCase{"DiallerWithoutKey", false, true, test::kTestAlpn, true, 116, true},
                    RefusalCase{"AlpnTheAcceptorLacks", false, false, "kivo/other/1", true, 120, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A dialler whose handshake is never confirmed (here the acceptor freezes right after its first
// flight, as one that refused us and whose refusal was lost) gives up at its handshake time-out.
// Once the dialler's own TLS handshake is done, only our deadline covers that wait; without it
// the dialler would hang until the idle time-out.
TEST(Connection, UnconfirmedHandshakeEndsAtTheHandshakeTimeout) {
  // On a loaded machine the freeze can come too late: the acceptor may have read the dialler's
  // last handshake flight and confirmed it before it stops. Such a round shows nothing either
  // way, so it is run again; a dialler that never times out still fails (the wait below), and one
  // that takes an unconfirmed handshake for a connection fails every round.
  constexpr int kRounds = 10;
  int established = 0;
  for (int round = 0; round < kRounds; ++round) {
    AsyncLoop server_loop, client_loop;
    auto server = test::bind_loopback(server_loop.executor(), {test::kTestAlpn});
    EndpointOptions client_options;
    client_options.transport.handshake_timeout = std::chrono::milliseconds(1000);
    auto client = test::bind_loopback(client_loop.executor(), {}, client_options);
    auto addr = test::loopback_addr(server);
    auto dial = [&]() -> asio::awaitable<std::optional<ConnectionError>> {
      auto conn = co_await client.connect(addr, test::kTestAlpn);
      if (conn) co_return std::nullopt;
      co_return conn.error();
    };
    auto dialled = asio::co_spawn(client_loop.context(), dial(), asio::use_future);
    // The acceptor hands out the connection once it has read the ClientHello and answered it.
    auto incoming = server_loop.run(server.accept());
    ASSERT_TRUE(incoming);
    server_loop.pause();
    auto status = dialled.wait_for(std::chrono::seconds(30));
    server_loop.resume();
    ASSERT_EQ(status, std::future_status::ready) << "the dialler still waits for the handshake";
    auto error = dialled.get();
    incoming.reset();
    client_loop.run(client.close());
    server_loop.run(server.close());
    if (!error) {
      ++established;
      continue;
    }
    EXPECT_EQ(error->kind(), ConnectionError::Kind::TimedOut) << error->message();
    return;
  }
  ADD_FAILURE() << "the frozen acceptor's connection was established in all " << established << " rounds";
}

// Closing with an application code and reason: the other side learns both, and whatever it was
// waiting for fails with that reason.
class CloseCode : public testing::TestWithParam<bool> {};

TEST_P(CloseCode, ReachesTheOtherSide) {
  bool server_closes = GetParam();
  AsyncLoop loop;
  LoopbackPair pair(loop.executor());
  auto ends = loop.run(pair.connected());
  Connection& closer = server_closes ? ends.server : ends.client;
  Connection& other = server_closes ? ends.client : ends.server;
  const std::string reason = "the receiver's account has received all it may this month";

  auto [stream_result, why] = loop.run([&]() -> asio::awaitable<std::tuple<bool, ConnectionError>> {
    auto waiting = [&]() -> asio::awaitable<bool> {
      auto bi = co_await other.accept_bi();
      co_return bi.has_value();
    };
    auto close_soon = [&]() -> asio::awaitable<ConnectionError> {
      closer.close(402, reason);
      co_return co_await other.closed();
    };
    co_return co_await (waiting() && close_soon());
  }());
  EXPECT_FALSE(stream_result);
  EXPECT_EQ(why.kind(), ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why.code(), 402u);
  EXPECT_EQ(why.reason(), reason);
  ASSERT_TRUE(other.close_reason());
  EXPECT_EQ(*other.close_reason(), why);
  ASSERT_TRUE(closer.close_reason());
  EXPECT_EQ(closer.close_reason()->kind(), ConnectionError::Kind::LocallyClosed);
  EXPECT_EQ(closer.close_reason()->code(), 402u);

  // The first close counts; a later one changes nothing.
  closer.close(0, "again");
  EXPECT_EQ(closer.close_reason()->code(), 402u);
  loop.run(pair.close());
}

INSTANTIATE_TEST_SUITE_P(Either, CloseCode, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ServerCloses" : "ClientCloses"; });

TEST(Connection, ASilentPeerTimesOut) {
  AsyncLoop client_loop, server_loop;
  EndpointOptions quick;
  quick.transport.max_idle_timeout = std::chrono::milliseconds(300);
  quick.transport.keep_alive_interval = std::nullopt;
  auto client = test::bind_loopback(client_loop.executor(), {}, quick);
  auto server = test::bind_loopback(server_loop.executor(), {test::kTestAlpn}, quick);
  std::optional<Connection> server_end;
  auto accept = [&]() -> asio::awaitable<bool> {
    auto incoming = co_await server.accept();
    if (!incoming) co_return false;
    auto conn = co_await incoming->handshake();
    if (conn) server_end = std::move(*conn);
    co_return conn.has_value();
  };
  auto accepted = asio::co_spawn(server_loop.context(), accept(), asio::use_future);
  auto conn = client_loop.run(client.connect(test::loopback_addr(server), test::kTestAlpn));
  ASSERT_TRUE(conn) << conn.error().report();
  ASSERT_TRUE(accepted.get());
  // The server's machine hangs: nothing it sends or answers any more.
  server_loop.pause();
  auto why = client_loop.run(conn->closed());
  EXPECT_EQ(why.kind(), ConnectionError::Kind::TimedOut) << why.message();
  server_loop.resume();
  client_loop.run(client.close());
  server_loop.run(server.close());
}

}  // namespace
}  // namespace kivo::net
