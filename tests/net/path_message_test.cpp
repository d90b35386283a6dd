// Signed path messages: what a receiver accepts and what it refuses.
#include <gtest/gtest.h>

#include "net/detail/path_message.hpp"

namespace kivo::net::detail {
namespace {

namespace asio = boost::asio;

asio::ip::udp::endpoint ep(const char* a, uint16_t port) { return {asio::ip::make_address(a), port}; }

// Two new identities for each test. Messages are sealed with the sender's secret key for the
// receiver's public key, and opening takes that same public key.
struct Keys {
  SecretKey sender = SecretKey::generate();
  SecretKey receiver = SecretKey::generate();
  const PublicKeyBytes& to() const { return receiver.public_key().as_bytes(); }
};

TEST(PathMessage, EachTypeSurvivesTheRoundTrip) {
  Keys k;
  PathMessage ping;
  ping.type = PathMessageType::Ping;
  ping.probe = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  PathMessage pong = ping;
  pong.type = PathMessageType::Pong;
  pong.observed = ep("2001:db8::7", 4433);
  PathMessage counted = pong;
  counted.observed = ep("192.0.2.9", 7);
  // Eight different bytes, so a swapped byte order or a field cut short would show.
  counted.received = 0x0102030405060708;
  PathMessage candidates;
  candidates.type = PathMessageType::Candidates;
  candidates.candidates = {ep("192.0.2.2", 1), ep("10.0.1.2", 65535), ep("2001:db8::1", 443)};

  for (const auto& m : {ping, pong, counted, candidates}) {
    auto bytes = seal_path_message(m, k.sender, k.to());
    ASSERT_TRUE(is_path_message(bytes));
    auto got = open_path_message(bytes, k.to());
    ASSERT_TRUE(got) << static_cast<int>(m.type);
    EXPECT_EQ(got->type, m.type);
    // The messages above never set a sender; the opened one must name the key that sealed it.
    EXPECT_EQ(got->sender, k.sender.public_key().as_bytes());
    EXPECT_EQ(got->probe, m.probe);
    EXPECT_EQ(got->observed, m.observed);
    EXPECT_EQ(got->received, m.received);
    EXPECT_EQ(got->candidates, m.candidates);
  }
}

TEST(PathMessage, APingIsPaddedToTheSizeItMustProve) {
  Keys k;
  PathMessage ping;
  ping.type = PathMessageType::Ping;
  // The last argument is the size of the whole sealed message, not of the padding added to it.
  auto bytes = seal_path_message(ping, k.sender, k.to(), 1452);
  EXPECT_EQ(bytes.size(), 1452u);
  EXPECT_TRUE(open_path_message(bytes, k.to()));
}

TEST(PathMessage, NeverLooksLikeAQuicPacket) {
  Keys k;
  PathMessage pong;
  pong.type = PathMessageType::Pong;
  auto bytes = seal_path_message(pong, k.sender, k.to());
  EXPECT_EQ(bytes[0] & 0x40, 0);  // QUIC's fixed bit
  // The first byte has QUIC's fixed bit set, so this must be refused whatever letters follow.
  const uint8_t quic_short[] = {0x40, 'k', 'v', 'p', 0};
  EXPECT_FALSE(is_path_message(quic_short));
}

// Every change a forger or a broken link could make is refused.
TEST(PathMessage, RefusesWhatTheSenderDidNotSignForUs) {
  Keys k;
  PathMessage m;
  m.type = PathMessageType::Candidates;
  m.candidates = {ep("192.0.2.2", 1000)};
  // This message has to open for its receiver first; otherwise every refusal below would pass
  // without showing anything.
  const auto good = seal_path_message(m, k.sender, k.to());
  ASSERT_TRUE(open_path_message(good, k.to()));

  struct Case {
    const char* name;
    // Each case builds its bytes when the loop calls it. The lambdas hold references to the locals
    // above, so those must outlive the list.
    std::function<std::vector<uint8_t>()> make;
    PublicKeyBytes receiver;
  };
  const SecretKey other = SecretKey::generate();
  // Flips the lowest bit of one byte in a copy, the smallest change possible, and leaves the good
  // message intact for the next case.
  auto flipped = [&](size_t at) {
    auto b = good;
    b[at] ^= 1;
    return b;
  };
  // The offsets follow the sealed layout: the type is byte 4 and the 32-byte sender key fills 5 to
  // 36, so 40 lies in the signature and the third byte from the end in the last address. Cutting
  // at 20 stops inside the sender key. A change to the layout means new offsets here.
  const std::vector<Case> cases = {
      {"for another receiver", [&] { return good; }, other.public_key().as_bytes()},
      {"type changed", [&] { return flipped(4); }, k.to()},
      {"sender replaced", [&] {
         auto b = good;
         const auto& o = other.public_key().as_bytes();
         // The replacement is a real public key, so the refusal has to come from the signature not
         // matching it rather than from a malformed key.
         std::copy(o.begin(), o.end(), b.begin() + 5);
         return b;
       }, k.to()},
      {"signature changed", [&] { return flipped(40); }, k.to()},
      {"address changed", [&] { return flipped(good.size() - 3); }, k.to()},
      {"truncated", [&] { return std::vector<uint8_t>(good.begin(), good.end() - 1); }, k.to()},
      {"extended", [&] {
         auto b = good;
         b.push_back(0);
         return b;
       }, k.to()},
      {"header only", [&] { return std::vector<uint8_t>(good.begin(), good.begin() + 20); }, k.to()},
  };
  for (const auto& c : cases) EXPECT_FALSE(open_path_message(c.make(), c.receiver)) << c.name;
}

}  // namespace
}  // namespace kivo::net::detail
