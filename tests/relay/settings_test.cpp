// Relay URLs and listen addresses as users write them, and the rate limiter's arithmetic.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "net/relay/relay_client.hpp"
#include "tools/relay/rate_limit.hpp"
#include "tools/relay/relay_server.hpp"

namespace kivo {
namespace {

TEST(RelayUrl, AcceptedFormsAndTheirParts) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    uint16_t port;
    std::string target;
  };
  std::vector<Case> cases = {
      {"https://relay.example.com", true, "relay.example.com", 443, "/relay"},
      {"https://relay.example.com/", true, "relay.example.com", 443, "/relay"},
      {"HTTPS://Relay.Example.com:8443/base/", true, "Relay.Example.com", 8443, "/base/relay"},
      {"https://203.0.113.5:444/a/b", true, "203.0.113.5", 444, "/a/b/relay"},
      {"http://127.0.0.1:3340", false, "127.0.0.1", 3340, "/relay"},
      {"http://127.9.9.9", false, "127.9.9.9", 80, "/relay"},
      {"http://localhost:1", false, "localhost", 1, "/relay"},
      {"http://LOCALHOST:1", false, "LOCALHOST", 1, "/relay"},
      {"http://[::1]:3340", false, "::1", 3340, "/relay"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = net::parse_relay_url(c.url);
    ASSERT_TRUE(parts.has_value()) << parts.error().report();
    EXPECT_EQ(parts->tls, c.tls);
    EXPECT_EQ(parts->host, c.host);
    EXPECT_EQ(parts->port, c.port);
    EXPECT_EQ(parts->target, c.target);
  }
}

TEST(RelayUrl, RefusedFormsSayWhy) {
  struct Case {
    std::string url;
    std::string why;
  };
  std::vector<Case> cases = {
      // The token would cross the network in the clear.
      {"http://relay.example.com", "not on this machine"},
      {"http://10.0.0.1:3340", "not on this machine"},
      {"http://192.168.1.1", "not on this machine"},
      {"http://[2001:db8::1]:80", "not on this machine"},
      {"http://localhost.example.com", "not on this machine"},
      {"http://127.0.0.1.example.com", "not on this machine"},
      {"ws://127.0.0.1:1", "must start with https://"},
      {"ftp://relay.example.com", "must start with https://"},
      {"relay.example.com", "must start with https://"},
      {"", "must start with https://"},
      {"https://", "has no host"},
      {"https://relay example.com", "is not a URL"},
      {"https://relay.example.com:0", "invalid port"},
      {"https://relay.example.com:65536", "invalid port"},
      {"https://relay.example.com:12ab", "is not a URL"},
      {"https://user:secret@relay.example.com", "user name or password"},
      {"https://relay.example.com/?token=abc", "query or fragment"},
      {"https://relay.example.com/#x", "query or fragment"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parts = net::parse_relay_url(c.url);
    ASSERT_FALSE(parts.has_value());
    EXPECT_NE(parts.error().report().find(c.why), std::string::npos) << parts.error().report();
  }
}

TEST(RelayUrl, ClientRefusesPlainHttpToAnotherMachine) {
  boost::asio::io_context io;
  net::RelayClientOptions options;
  options.url = "http://relay.example.com:3340";
  options.token = "secret";
  options.sign = [](std::span<const uint8_t>) { return net::RelaySignature{}; };
  auto client = net::RelayClient::create(io.get_executor(), options);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error().report().find("use https://"), std::string::npos);
  // The token is not part of the error text.
  EXPECT_EQ(client.error().report().find("secret"), std::string::npos);
}

TEST(RelayListen, Addresses) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
    uint16_t port = 0;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:3340", "127.0.0.1", 3340},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"localhost:80", "127.0.0.1", 80},
      {"[::1]:0", "::1", 0},
      {"0.0.0.0:443", "0.0.0.0", 443},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:-1", std::nullopt},
      {"::1:0", std::nullopt},
      {"relay.example.com:443", std::nullopt},
      {":443", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto endpoint = relay::parse_listen_address(c.text);
    ASSERT_EQ(endpoint.has_value(), c.address.has_value());
    if (!endpoint) continue;
    EXPECT_EQ(endpoint->address().to_string(), *c.address);
    EXPECT_EQ(endpoint->port(), c.port);
  }
}

TEST(RelayRateLimit, BurstThenRate) {
  using namespace std::chrono;
  auto t0 = relay::TokenBucket::Clock::time_point();
  relay::TokenBucket bucket(1000, 500, t0);  // 1000 units/s, 500 burst
  // The burst is free.
  EXPECT_EQ(bucket.take(500, t0), relay::TokenBucket::Clock::duration::zero());
  // The next 100 units are owed: 100 ms at 1000/s.
  EXPECT_EQ(duration_cast<milliseconds>(bucket.take(100, t0)), milliseconds(100));
  // After the pause the debt is paid and the rate goes on.
  auto t1 = t0 + milliseconds(100);
  EXPECT_EQ(duration_cast<milliseconds>(bucket.take(100, t1)), milliseconds(100));
  // A long idle time refills only up to the burst.
  auto t2 = t1 + seconds(60);
  EXPECT_EQ(bucket.take(500, t2), relay::TokenBucket::Clock::duration::zero());
  EXPECT_GT(bucket.take(1, t2), relay::TokenBucket::Clock::duration::zero());
  // One take larger than the burst is not refused, only paid for.
  relay::TokenBucket small(1000, 10, t0);
  EXPECT_EQ(duration_cast<milliseconds>(small.take(2010, t0)), milliseconds(2000));
}

TEST(RelayRateLimit, RateHoldsOverManyTakes) {
  using namespace std::chrono;
  auto now = relay::TokenBucket::Clock::time_point();
  relay::TokenBucket bucket(1'000'000, 64'000, now);  // 1 MB/s
  // A sender that always pauses as told moves 10 MB in 10 s minus the burst.
  double moved = 0;
  auto start = now;
  while (moved < 10'000'000) {
    now += bucket.take(1500, now);
    moved += 1500;
  }
  double seconds_taken = duration<double>(now - start).count();
  EXPECT_NEAR(seconds_taken, (10'000'000 - 64'000) / 1'000'000.0, 0.01);
}

TEST(RelayRateLimit, ZeroRateMeansNoLimit) {
  auto t0 = relay::TokenBucket::Clock::time_point();
  relay::TokenBucket bucket(0, 0, t0);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(bucket.take(1e9, t0), relay::TokenBucket::Clock::duration::zero());
}

}  // namespace
}  // namespace kivo
