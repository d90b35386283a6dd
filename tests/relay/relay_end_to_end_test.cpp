// End-to-end: real kivo-relay processes on loopback and real relay clients.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/relay/relay_harness.hpp"
#include "tests/relay/relay_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::test {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using net::RelayClient;
using net::RelayStatus;

constexpr std::string_view token = "0123456789abcdef0123456789abcdef";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A datagram whose bytes say who sent it, its number and its size, so any mix-up, cut or
// corruption on the way shows.
std::vector<uint8_t> make_datagram(uint8_t sender, uint32_t number, size_t size) {
  std::vector<uint8_t> d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(sender * 31 + number * 7 + i * 13);
  if (size >= 5) {
    d[0] = sender;
    std::memcpy(d.data() + 1, &number, 4);
  }
  return d;
}

// Sends `count` datagrams of `size` bytes from `from` to `to` and checks that each arrives
// whole, in order, tagged with the sender's id. At most 64 datagrams and 256 KiB are in flight,
// well inside every queue on the way (the relay's holds 1 MiB per client), so nothing is dropped
// however the processes are scheduled.
awaitable<void> exchange(RelayClient& from, RelayClient& to, uint8_t tag, size_t count, size_t size) {
  const size_t window = std::clamp<size_t>(256 * 1024 / std::max<size_t>(size, 1), 1, 64);
  uint32_t sent = 0;
  uint32_t received = 0;
  while (received < count) {
    while (sent < count && sent < received + window) {
      require(from.send(to.id(), make_datagram(tag, sent, size)), "send refused");
      ++sent;
    }
    auto datagram = co_await to.receive();
    require(datagram.has_value(), "receive failed");
    require(datagram->from == from.id(), "datagram tagged with the wrong sender");
    require(datagram->data.size() == size, "datagram of size " + std::to_string(size) + " arrived with size " +
                                               std::to_string(datagram->data.size()));
    auto expected = make_datagram(tag, received, size);
    require(std::equal(expected.begin(), expected.end(), datagram->data.begin()),
            "datagram " + std::to_string(received) + " of size " + std::to_string(size) + " arrived changed");
    ++received;
  }
}

// Waits until the client has made `attempts` connection attempts, then reports its status.
awaitable<RelayStatus> after_attempts(RelayClient& client, uint64_t attempts) {
  // `attempts` counts from the start of an attempt: one more means the previous one has ended.
  auto status = co_await client.wait_until([&](const RelayStatus& s) { return s.attempts > attempts; });
  require(status.has_value(), "client stopped");
  co_return *status;
}

TEST(RelayEndToEnd, TwoClientsExchangeDatagramsBothWays) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto a = start_client(io, endpoint_options(relay.url()));
    auto b = start_client(io, endpoint_options(relay.url()));
    co_await wait_online(*a);
    co_await wait_online(*b);
    // Boundary sizes: nothing, one byte, typical and full-size QUIC packets, the largest frame.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1200}, size_t{1500}, size_t{16384},
                        net::relay_max_datagram_size}) {
      co_await exchange(*a, *b, 1, 20, size);
      co_await exchange(*b, *a, 2, 20, size);
    }
    // Many datagrams, both ways.
    co_await exchange(*a, *b, 3, 5000, 1200);
    co_await exchange(*b, *a, 4, 5000, 1200);
    EXPECT_EQ(a->counters().send_dropped, 0u);
    EXPECT_EQ(b->counters().receive_dropped, 0u);
    // Too large to relay: refused by the sender, never sent.
    EXPECT_FALSE(a->send(b->id(), std::vector<uint8_t>(net::relay_max_datagram_size + 1)));
  });
}

// Datagrams of many sizes in flight at once, so that buffers which both ends and the relay reuse
// for later datagrams are never reused while one still holds a datagram on its way.
TEST(RelayEndToEnd, MixedSizesInFlightArriveIntact) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto a = start_client(io, endpoint_options(relay.url()));
    auto b = start_client(io, endpoint_options(relay.url()));
    co_await wait_online(*a);
    co_await wait_online(*b);
    // Around half the largest frame (where the relay switches from copying a datagram to passing
    // on the buffer it read), around messages of 2 KiB (where it moves one on from the small
    // buffer it starts in), tiny ones, and the largest.
    const size_t half = net::relay_max_frame_size / 2 - net::relay_datagram_header_size;
    const size_t small = 2048 - net::relay_datagram_header_size;
    const std::vector<size_t> sizes = {net::relay_max_datagram_size, 3, half - 1, half, half + 1, small, 1200,
                                       small + 1, 0, net::relay_max_datagram_size - 1};
    constexpr uint32_t count = 400;
    constexpr uint32_t window = 12;  // at most about 800 KiB in flight, inside the relay's 1 MiB queue
    uint32_t sent = 0, received = 0;
    while (received < count) {
      while (sent < count && sent < received + window) {
        require(a->send(b->id(), make_datagram(5, sent, sizes[sent % sizes.size()])), "send refused");
        ++sent;
      }
      auto datagram = co_await b->receive();
      require(datagram.has_value(), "receive failed");
      auto expected = make_datagram(5, received, sizes[received % sizes.size()]);
      require(std::ranges::equal(datagram->data.span(), expected),
              "datagram " + std::to_string(received) + " arrived changed");
      ++received;
    }
    EXPECT_EQ(a->counters().send_dropped, 0u);
    EXPECT_EQ(b->counters().receive_dropped, 0u);
  });
}

TEST(RelayEndToEnd, ReportsThePublicAddressItSees) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto a = start_client(io, endpoint_options(relay.url()));
    co_await wait_online(*a);
    auto& status = a->status();
    require(status.local_address.has_value(), "no local address");
    EXPECT_EQ(status.public_address->address().to_string(), "127.0.0.1");
    EXPECT_EQ(status.public_address->port(), status.local_address->port());
  });
}

TEST(RelayEndToEnd, DatagramForAnAbsentPeerIsDroppedWithNotice) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto a = start_client(io, endpoint_options(relay.url()));
    auto b = start_client(io, endpoint_options(relay.url()));
    co_await wait_online(*a);
    co_await wait_online(*b);
    net::RelayPeerId nobody = net::relay_public_key(fresh_secret());
    require(a->send(nobody, make_datagram(1, 0, 100)), "send refused");
    // The relay answers in order, so once a datagram to b has gone round, the notice is in.
    co_await exchange(*a, *b, 1, 1, 100);
    co_await exchange(*b, *a, 2, 1, 100);
    EXPECT_EQ(a->counters().peer_gone, 1u);
  });
}

TEST(RelayEndToEnd, AccessTokenIsRequired) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    RelayProcess::Env env;
  };
  std::vector<Case> relays = {
      {"token option", {"--listen", "127.0.0.1:0", "--token", std::string(token)}, {}},
      {"token from the environment", {"--listen", "127.0.0.1:0"}, {{"KIVO_RELAY_TOKEN", std::string(token)}}},
  };
  for (auto& r : relays) {
    SCOPED_TRACE(r.name);
    RelayProcess relay(r.args, r.env);
    run_async([&](asio::io_context& io) -> awaitable<void> {
      for (std::string wrong : {std::string(), std::string("wrong"), std::string(token) + "0", std::string(token.substr(1))}) {
        auto client = start_client(io, endpoint_options(relay.url(), wrong));
        auto status = co_await after_attempts(*client, 2);
        EXPECT_EQ(status.connections, 0u) << "token '" << wrong << "' was accepted";
        EXPECT_TRUE(contains(status.last_error, "refused the access token")) << status.last_error;
        EXPECT_FALSE(contains(status.last_error, wrong.empty() ? std::string(token) : wrong));
      }
      auto right = start_client(io, endpoint_options(relay.url(), std::string(token)));
      co_await wait_online(*right);
    });
  }
}

// A token file saved on Windows ends its line in "\r\n": the relay takes the token without it.
TEST(RelayEndToEnd, TokenFileWithAWindowsLineEnd) {
  TempDir dir;
  const auto file = dir / "token";
  {
    std::ofstream out(file, std::ios::binary);
    out << " " << token << "\r\n";
  }
  RelayProcess relay({"--listen", "127.0.0.1:0", "--token-file", file.string()});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto client = start_client(io, endpoint_options(relay.url(), std::string(token)));
    auto status = co_await client->wait_until([](const RelayStatus& s) { return s.connections > 0 || s.attempts > 1; });
    require(status.has_value(), "client stopped");
    EXPECT_GT(status->connections, 0u) << status->last_error;
  });
}

TEST(RelayEndToEnd, ClientThatCannotSignForItsIdIsRefused) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto impostor = endpoint_options(relay.url());
    // Claims one id, holds another key.
    impostor.sign = net::relay_signer_from_secret(fresh_secret());
    auto client = start_client(io, impostor);
    auto status = co_await after_attempts(*client, 2);
    EXPECT_EQ(status.connections, 0u);
    EXPECT_TRUE(contains(status.last_error, "the signature does not match the endpoint id")) << status.last_error;
  });
}

TEST(RelayEndToEnd, OnlineOnlyWhileTheRelayIsUp) {
  run_async([&](asio::io_context& io) -> awaitable<void> {
    uint16_t port;
    {
      RelayProcess relay({"--listen", "127.0.0.1:0"});
      port = relay.port();
      auto client = start_client(io, endpoint_options(relay.url()));
      auto online = client->online_watch();
      co_await wait_online(*client);
      EXPECT_TRUE(*online.borrow_and_update());
      relay.kill();
      auto status = co_await client->wait_until([](const RelayStatus& s) { return !s.online; });
      require(status.has_value(), "client stopped");
      EXPECT_FALSE(status->public_address.has_value());
      EXPECT_TRUE(online.has_changed());
      EXPECT_FALSE(*online.borrow_and_update());
      EXPECT_FALSE(client->send(client->id(), make_datagram(1, 0, 10)));
    }
    // Nothing listens on that port now: the client keeps trying and never goes online.
    auto dead = start_client(io, endpoint_options("http://127.0.0.1:" + std::to_string(port)));
    auto status = co_await after_attempts(*dead, 3);
    EXPECT_EQ(status.connections, 0u);
    EXPECT_FALSE(status.online);
    EXPECT_TRUE(contains(status.last_error, "cannot connect")) << status.last_error;
  });
}

TEST(RelayEndToEnd, SurvivesARelayRestart) {
  auto relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--listen", "127.0.0.1:0"});
  std::string url = relay->url();
  std::string port = std::to_string(relay->port());
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto a = start_client(io, endpoint_options(url));
    auto b = start_client(io, endpoint_options(url));
    co_await wait_online(*a);
    co_await wait_online(*b);
    co_await exchange(*a, *b, 1, 10, 1200);

    relay->kill();
    co_await a->wait_until([](const RelayStatus& s) { return !s.online; });
    co_await b->wait_until([](const RelayStatus& s) { return !s.online; });
    relay = std::make_unique<RelayProcess>(std::vector<std::string>{"--listen", "127.0.0.1:" + port});

    auto second = [](const RelayStatus& s) { return s.online && s.connections == 2 && s.public_address; };
    co_await a->wait_until(second);
    co_await b->wait_until(second);
    co_await exchange(*a, *b, 2, 100, 1200);
    co_await exchange(*b, *a, 3, 100, 1200);
  });
}

TEST(RelayEndToEnd, HttpsRelayWithAVerifiedCertificate) {
  TempDir dir("kivo-relay-tls");
  write_self_signed_certificate(dir / "cert.pem", dir / "key.pem");
  RelayProcess relay({"--listen", "127.0.0.1:0", "--cert", (dir / "cert.pem").string(), "--key",
                      (dir / "key.pem").string()},
                     {{"KIVO_RELAY_TOKEN", std::string(token)}});
  ASSERT_TRUE(relay.url().starts_with("https://127.0.0.1:"));
  run_async([&](asio::io_context& io) -> awaitable<void> {
    // The system store does not vouch for the test certificate: refused before any token is sent.
    auto untrusting = start_client(io, endpoint_options(relay.url(), std::string(token)));
    auto status = co_await after_attempts(*untrusting, 2);
    EXPECT_EQ(status.connections, 0u);
    EXPECT_TRUE(contains(status.last_error, "certificate verify failed")) << status.last_error;
    untrusting->stop();

    // With the certificate as an extra trust anchor, both by address and by name.
    auto by_address = endpoint_options(relay.url(), std::string(token));
    by_address.extra_ca_file = dir / "cert.pem";
    auto by_name = endpoint_options("https://localhost:" + std::to_string(relay.port()), std::string(token));
    by_name.extra_ca_file = dir / "cert.pem";
    auto a = start_client(io, by_address);
    auto b = start_client(io, by_name);
    co_await wait_online(*a);
    co_await wait_online(*b);
    co_await exchange(*a, *b, 1, 200, 1500);
    co_await exchange(*b, *a, 2, 20, net::relay_max_datagram_size);

  });
}

TEST(RelayEndToEnd, HttpsCertificateMustNameTheRelayHost) {
  TempDir dir("kivo-relay-tls");
  // A trusted certificate, but for another host.
  write_self_signed_certificate(dir / "cert.pem", dir / "key.pem", "DNS:relay.invalid");
  RelayProcess relay({"--listen", "127.0.0.1:0", "--cert", (dir / "cert.pem").string(), "--key",
                      (dir / "key.pem").string()});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto options = endpoint_options(relay.url());
    options.extra_ca_file = dir / "cert.pem";
    auto client = start_client(io, options);
    auto status = co_await after_attempts(*client, 2);
    EXPECT_EQ(status.connections, 0u);
    EXPECT_TRUE(contains(status.last_error, "certificate verify failed")) << status.last_error;
  });
}

TEST(RelayEndToEnd, RelayRefusesUnsafeSettings) {
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, "refusing plain HTTP on 0.0.0.0"},
      {{"--listen", "[::]:0"}, "refusing plain HTTP on ::"},
      {{"--listen", "127.0.0.1:0", "--cert", "/nonexistent/cert.pem"}, "--key"},
      {{"--listen", "127.0.0.1:0", "--cert", "/nonexistent/cert.pem", "--key", "/nonexistent/key.pem"},
       "cannot load the certificate"},
      {{"--listen", "relay.example.com:443"}, "is not ADDR:PORT"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto exit = RelayProcess::run_to_exit(c.args);
    EXPECT_NE(exit.status, 0);
    EXPECT_TRUE(contains(exit.err, c.why)) << exit.err;
    EXPECT_FALSE(contains(exit.out, "listening on"));
  }
}

}  // namespace
}  // namespace kivo::test

namespace kivo::test {
namespace {

TEST(RelayEndToEnd, IdleConnectionIsKeptByPings) {
  RelayProcess relay({"--listen", "127.0.0.1:0"});
  run_async([&](asio::io_context& io) -> awaitable<void> {
    auto options = endpoint_options(relay.url());
    options.ping_interval = std::chrono::milliseconds(250);
    auto client = start_client(io, options);
    co_await wait_online(*client);
    asio::steady_timer idle(io, std::chrono::seconds(2));
    co_await idle.async_wait(asio::use_awaitable);
    EXPECT_TRUE(client->online());
    EXPECT_EQ(client->status().connections, 1u) << client->status().last_error;
  });
}

}  // namespace
}  // namespace kivo::test
