#include <gtest/gtest.h>

#include <nettle/eddsa.h>

#include <array>
#include <random>
#include <string>

#include "net/endpoint_addr.hpp"
#include "tests/support/byte_text.hpp"

namespace {

using namespace kivo::net;
using kivo::test::bytes_of;

std::array<uint8_t, 32> key_bytes(const std::vector<uint8_t>& v) {
  std::array<uint8_t, 32> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

TEST(EndpointId, AcceptsOnlyCurvePoints) {
  struct Row {
    const char* bytes;
    bool point;
  };
  const Row rows[] = {
      // The Ed25519 base point.
      {"58 66*31", true},
      // y = 1: the neutral element (x = 0).
      {"01 00*31", true},
      // y = 1 with the sign bit set: x = 0 has no negative form.
      {"01 00*30 80", false},
      // y = 0: x^2 = -1 has a root.
      {"00*32", true},
      // y = 2 and y = 7: (y^2 - 1) / (d y^2 + 1) is not a square.
      {"02 00*31", false},
      {"07 00*31", false},
      // y = 2^255 - 19 = p is not a field element.
      {"ED FF*30 7F", false},
      // y = 2^255 - 1, also above p.
      {"FF*32", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto bytes = key_bytes(bytes_of(row.bytes));
    EXPECT_EQ(is_ed25519_point(bytes), row.point);
    EXPECT_EQ(EndpointId::from_bytes(bytes).has_value(), row.point);
  }
  auto refused = EndpointId::from_bytes(key_bytes(bytes_of("02 00*31")));
  EXPECT_EQ(refused.error().message(), "invalid endpoint id: not a point of the Ed25519 curve");
  EXPECT_EQ(EndpointId::from_bytes(bytes_of("58 66*30")).error().message(),
            "invalid endpoint id: expected 32 bytes, got 31");
}

TEST(EndpointId, AcceptsEveryGeneratedPublicKey) {
  // Keys made by nettle from seeded random secrets: the check must never refuse a real key.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 32> secret, pub;
    for (auto& b : secret) b = static_cast<uint8_t>(rng());
    ed25519_sha512_public_key(pub.data(), secret.data());
    auto id = EndpointId::from_bytes(pub);
    ASSERT_TRUE(id) << "seed 7, key " << i;
    EXPECT_EQ(id->as_bytes(), pub);
  }
}

TEST(EndpointId, TextFormIsLowercaseHex) {
  auto id = *EndpointId::from_bytes(key_bytes(bytes_of("58 66*31")));
  EXPECT_EQ(id.to_string(), "58" + std::string(62, '6'));
  EXPECT_EQ(id.fmt_short(), "5866666666");
  EXPECT_EQ(fmt::format("{}", id), id.to_string());
  EXPECT_EQ(EndpointId::parse(id.to_string()).value(), id);
  EXPECT_EQ(EndpointId::parse("58" + std::string(62, '6')).value(), id);
  EXPECT_EQ(EndpointId::parse("5" + std::string(62, '6')).error().message(),
            "invalid endpoint id: expected 64 hexadecimal digits");
  // Well-formed hex of a non-point is still refused.
  EXPECT_EQ(EndpointId::parse("02" + std::string(62, '0')).error().message(),
            "invalid endpoint id: not a point of the Ed25519 curve");
}

TEST(RelayUrl, ParsesWithAUrlParserAndKeepsTheText) {
  auto url = RelayUrl::parse("https://relay.example.com:8443/path?q=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->as_str(), "https://relay.example.com:8443/path?q=1");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->host(), "relay.example.com");
  EXPECT_EQ(url->port(), 8443);

  auto v6 = RelayUrl::parse("HTTP://[2001:db8::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->scheme(), "http");
  EXPECT_EQ(v6->host(), "2001:db8::1");
  EXPECT_FALSE(v6->port());
  EXPECT_EQ(v6->as_str(), "HTTP://[2001:db8::1]/");

  const char* bad[] = {
      "",                       // nothing
      "relay.example.com",      // no scheme: a relative reference
      "/relay",                 // no scheme
      "https://",               // no host
      "https://exa mple.com/",  // space
      "https://example.com:99999/",
      "https://[::1/",
      " https://example.com/",
  };
  for (const char* text : bad) EXPECT_FALSE(RelayUrl::parse(text)) << text;
  EXPECT_EQ(RelayUrl::parse("relay.example.com").error().message(), "invalid relay URL: no scheme");
}

TEST(EndpointAddr, HoldsIdRelayAndDirectAddresses) {
  auto id = *EndpointId::from_bytes(key_bytes(bytes_of("58 66*31")));
  using boost::asio::ip::make_address;
  using boost::asio::ip::udp;
  EndpointAddr addr(id, *RelayUrl::parse("https://relay.example.com/"),
                    {udp::endpoint(make_address("10.0.0.1"), 443), udp::endpoint(make_address("::1"), 80),
                     udp::endpoint(make_address("10.0.0.1"), 443)});
  EXPECT_EQ(addr.direct_addresses.size(), 2u);
  EXPECT_EQ(addr.direct_addresses.begin()->address(), make_address("10.0.0.1"));
  EXPECT_EQ(addr, addr);
  EXPECT_NE(addr, EndpointAddr(id));
}

}  // namespace
