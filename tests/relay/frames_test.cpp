// The relay frame codec: every frame survives a round trip, and what a hostile peer might send
// is refused with the right error instead of being misread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "net/relay/frames.hpp"
#include "net/relay/relay_auth.hpp"

namespace kivo::net {
namespace {

// Fills all 32 bytes with one value, so an id is easy to recognise in hex: id_of(0xee) prints as
// 64 'e' digits.
RelayPeerId id_of(uint8_t fill) {
  RelayPeerId id;
  id.fill(fill);
  return id;
}

// Frames with views compare by content.
bool same(const RelayFrame& a, const RelayFrame& b) {
  // Has to come first: past this point std::get reads the same alternative from b, and it would
  // throw if the two variants held different ones.
  if (a.index() != b.index()) return false;
  if (auto* x = std::get_if<relay_frame::SendTo>(&a)) {
    auto& y = std::get<relay_frame::SendTo>(b);
    return x->to == y.to && std::ranges::equal(x->datagram, y.datagram);
  }
  if (auto* x = std::get_if<relay_frame::RecvFrom>(&a)) {
    auto& y = std::get<relay_frame::RecvFrom>(b);
    return x->from == y.from && std::ranges::equal(x->datagram, y.datagram);
  }
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Never taken at run time, since both types have returned above. std::visit still
        // instantiates the lambda for each alternative, and this branch keeps the == below from
        // being compiled for the two view frames.
        if constexpr (std::is_same_v<T, relay_frame::SendTo> || std::is_same_v<T, relay_frame::RecvFrom>)
          return false;
        else
          return x == std::get<T>(b);
      },
      a);
}

TEST(RelayFrames, EveryFrameRoundTrips) {
  // The SendTo and RecvFrom frames below only view these buffers, so the buffers are named locals
  // that live until the loop has compared the last frame.
  std::vector<uint8_t> empty;
  std::vector<uint8_t> packet(1500, 0xab);
  std::vector<uint8_t> largest(relay_max_datagram_size, 0x5c);
  relay_frame::Challenge challenge;
  challenge.nonce.fill(7);
  relay_frame::Auth auth;
  auth.id = id_of(1);
  auth.signature.fill(9);
  std::vector<RelayFrame> frames = {
      challenge,
      auth,
      relay_frame::AuthOk{},
      relay_frame::AuthRefused{""},
      relay_frame::AuthRefused{"the signature does not match the endpoint id"},
      relay_frame::AuthRefused{"größe ✓"},
      relay_frame::SendTo{id_of(2), empty},
      relay_frame::SendTo{id_of(2), packet},
      relay_frame::SendTo{id_of(2), largest},
      relay_frame::RecvFrom{id_of(3), packet},
      relay_frame::RecvFrom{id_of(3), largest},
      relay_frame::YourAddress{boost::asio::ip::make_address("127.0.0.1"), 40000},
      relay_frame::YourAddress{boost::asio::ip::make_address("203.0.113.9"), 0},
      relay_frame::YourAddress{boost::asio::ip::make_address("2001:db8::1"), 65535},
      relay_frame::PeerGone{id_of(4)},
      relay_frame::Ping{0},
      relay_frame::Ping{0x0102030405060708},
      relay_frame::Pong{~0ull},
  };
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto bytes = encode_relay_frame(frames[i]);
    // For the largest datagram this checks that the frame limit leaves room for the type byte and
    // the 32-byte id in front of it.
    EXPECT_LE(bytes.size(), relay_max_frame_size);
    auto back = decode_relay_frame(bytes);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(same(*back, frames[i]));
  }
}

TEST(RelayFrames, WireLayoutIsFixed) {
  // Both sides of the protocol depend on these exact bytes; a change here is a protocol change.
  relay_frame::YourAddress address{boost::asio::ip::make_address("127.0.0.1"), 0x1234};
  // Type 07, family 04, the four address bytes 7f000001, then the port 0x1234 with its high byte
  // first.
  EXPECT_EQ(hex_encode(encode_relay_frame(address)), "07047f0000011234");
  // Type 09, then the 64-bit value as eight bytes, most significant first.
  EXPECT_EQ(hex_encode(encode_relay_frame(relay_frame::Ping{0x0102030405060708})), "090102030405060708");
  auto send = encode_relay_send_to(id_of(0xee), std::vector<uint8_t>{1, 2});
  // Type 05, the 32-byte id, then the datagram. No length field is sent: the datagram is whatever
  // remains of the message, so 01 02 follows the id directly.
  EXPECT_EQ(hex_encode(send), "05" + std::string(64, 'e') + "0102");
  // A v4 client seen through a dual-stack socket is reported as plain IPv4.
  relay_frame::YourAddress mapped{boost::asio::ip::make_address("::ffff:10.1.2.3"), 80};
  // The family byte is 04 and only the last four bytes of the mapped address are sent: 0a010203,
  // then port 80 as 0050.
  EXPECT_EQ(hex_encode(encode_relay_frame(mapped)), "07040a0102030050");
}

TEST(RelayFrames, SendToBecomesRecvFromInPlace) {
  std::vector<uint8_t> payload = {9, 8, 7};
  auto message = encode_relay_send_to(id_of(0x11), payload);
  // Both frames are one type byte, a 32-byte id and the datagram, so overwriting the first 33
  // bytes is enough and the payload stays where it is. The destination 0x11 gives way to the
  // sender 0x22.
  rewrite_send_to_as_recv_from(message, id_of(0x22));
  auto frame = decode_relay_frame(message);
  ASSERT_TRUE(frame.has_value());
  auto* recv = std::get_if<relay_frame::RecvFrom>(&*frame);
  ASSERT_NE(recv, nullptr);
  EXPECT_EQ(recv->from, id_of(0x22));
  EXPECT_TRUE(std::ranges::equal(recv->datagram, payload));
}

TEST(RelayFrames, MalformedFramesAreRefused) {
  // Dereferences the decoded result unchecked, so each literal passed in must be valid hex with an
  // even number of digits.
  auto hex = [](std::string_view text) { return *hex_decode(text); };
  // 64 digits make 32 bytes, the size of an id; the 62-digit strings below are one byte short of
  // it.
  std::string id(64, '0');
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    RelayFrameErrorKind kind;
  };
  // Each case should break one rule, so that the expected kind can have only one cause. "address
  // family 5" has the right length for IPv4, and "auth short" lacks just the last of its 64
  // signature bytes. In the text cases c3 28 is a lead byte without its continuation, c0 af an
  // overlong '/', and e2 82 a three-byte character missing its end.
  std::vector<Case> cases = {
      {"empty", {}, RelayFrameErrorKind::Empty},
      {"type 0", hex("00"), RelayFrameErrorKind::UnknownType},
      {"type 11", hex("0b"), RelayFrameErrorKind::UnknownType},
      {"type 255", hex("ff" + id), RelayFrameErrorKind::UnknownType},
      {"challenge short", hex("0101" + std::string(62, '0')), RelayFrameErrorKind::WrongLength},
      {"challenge long", hex("0101" + id + "00"), RelayFrameErrorKind::WrongLength},
      {"auth short", hex("0201" + id + std::string(126, '0')), RelayFrameErrorKind::WrongLength},
      {"auth ok with body", hex("0300"), RelayFrameErrorKind::WrongLength},
      {"send-to without full id", hex("05" + std::string(62, '0')), RelayFrameErrorKind::WrongLength},
      {"recv-from type only", hex("06"), RelayFrameErrorKind::WrongLength},
      {"address family 5", hex("07057f0000011234"), RelayFrameErrorKind::BadAddressFamily},
      {"address v4 short", hex("07047f00001234"), RelayFrameErrorKind::WrongLength},
      {"address v6 with v4 body", hex("07067f0000011234"), RelayFrameErrorKind::WrongLength},
      {"address empty", hex("07"), RelayFrameErrorKind::WrongLength},
      {"peer gone short", hex("08" + std::string(62, '0')), RelayFrameErrorKind::WrongLength},
      {"ping short", hex("0901020304050607"), RelayFrameErrorKind::WrongLength},
      {"pong long", hex("0a010203040506070809"), RelayFrameErrorKind::WrongLength},
      {"reason with newline", hex("04616263" "0a" "646566"), RelayFrameErrorKind::BadText},
      {"reason with escape", hex("041b5b326a"), RelayFrameErrorKind::BadText},
      {"reason not utf-8", hex("04c328"), RelayFrameErrorKind::BadText},
      {"reason overlong utf-8", hex("04c0af"), RelayFrameErrorKind::BadText},
      {"reason cut utf-8", hex("04e282"), RelayFrameErrorKind::BadText},
      {"reason too long", [] {
         // One type byte plus a reason one byte over the limit. The filler is valid text, so only
         // the length can be refused.
         std::vector<uint8_t> v(1 + relay_max_reason_size + 1, 'a');
         v[0] = 4;
         return v;
       }(), RelayFrameErrorKind::WrongLength},
      {"larger than a frame", [] {
         std::vector<uint8_t> v(relay_max_frame_size + 1, 0);
         // A known type, so the size is the only thing wrong with the frame.
         v[0] = 5;
         return v;
       }(), RelayFrameErrorKind::TooLarge},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = decode_relay_frame(c.bytes);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().kind(), c.kind);
  }
}

TEST(RelayFrames, LongReasonsAreCutAtACharacterBoundary) {
  // 255 ASCII bytes, then a 3-byte character that would straddle the 256-byte limit.
  std::string reason(255, 'x');
  reason += "✓✓";
  auto bytes = encode_relay_frame(relay_frame::AuthRefused{reason});
  // A cut at exactly 256 would keep the first byte of the check mark, which the decoder refuses as
  // BadText. The encoder drops the whole character instead: 255 bytes of reason and one type byte.
  EXPECT_EQ(bytes.size(), 1 + 255u);
  auto frame = decode_relay_frame(bytes);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(std::get<relay_frame::AuthRefused>(*frame).reason, std::string(255, 'x'));
}

TEST(RelayAuth, SignatureBindsKeyNonceAndContext) {
  RelaySecretKey secret;
  secret.fill(0x42);
  RelaySecretKey other_secret;
  other_secret.fill(0x43);
  auto id = relay_public_key(secret);
  RelayNonce nonce;
  nonce.fill(1);
  RelayNonce other_nonce = nonce;
  // A single bit in the last byte, so a check that covered only part of the nonce would show up
  // here.
  other_nonce[31] ^= 1;

  // The signer is a callable built from the secret. It signs the message made from nonce and id,
  // which the verifier has to arrive at from the same two values.
  auto signature = relay_signer_from_secret(secret)(relay_auth_message(nonce, id));
  EXPECT_TRUE(verify_relay_auth(nonce, id, signature));

  // A signature for another challenge, by another key, or tampered with is refused.
  EXPECT_FALSE(verify_relay_auth(other_nonce, id, signature));
  EXPECT_FALSE(verify_relay_auth(nonce, relay_public_key(other_secret), signature));
  // The right message under the wrong key, so only the key can make this one fail.
  auto other_key_signature = relay_signer_from_secret(other_secret)(relay_auth_message(nonce, id));
  EXPECT_FALSE(verify_relay_auth(nonce, id, other_key_signature));
  auto tampered = signature;
  tampered[10] ^= 0x80;
  EXPECT_FALSE(verify_relay_auth(nonce, id, tampered));
  // Signing the bare nonce (no context) proves nothing to the relay.
  auto bare = relay_signer_from_secret(secret)(nonce);
  EXPECT_FALSE(verify_relay_auth(nonce, id, bare));
}

TEST(RelayAuth, BoundSignatureHoldsOnlyForItsChannel) {
  RelaySecretKey secret;
  secret.fill(0x42);
  RelayNonce nonce;
  nonce.fill(1);
  RelayChannelBinding binding;
  binding.fill(7);
  RelayChannelBinding other_binding = binding;
  other_binding[0] ^= 1;
  auto sign = relay_signer_from_secret(secret);

  // The version keeps its default, which verify_relay_auth treats as the channel-bound one; the
  // version decides which message the signature is checked against.
  relay_frame::Auth bound;
  bound.id = relay_public_key(secret);
  bound.signature = sign(relay_bound_auth_message(nonce, bound.id, binding));
  EXPECT_TRUE(verify_relay_auth(bound, nonce, binding));
  // The same answer on another TLS session, or read as an answer of the first version, fails.
  EXPECT_FALSE(verify_relay_auth(bound, nonce, other_binding));
  auto as_unbound = bound;
  // Only the version changes. The signature still covers the bound message, so it does not match
  // the unbound one, and relabelling an answer cannot shed its binding.
  as_unbound.version = relay_unbound_auth_version;
  EXPECT_FALSE(verify_relay_auth(as_unbound, nonce, binding));

  // An answer of the first version holds on any channel; an unknown version never does.
  relay_frame::Auth unbound;
  unbound.version = relay_unbound_auth_version;
  unbound.id = bound.id;
  unbound.signature = sign(relay_auth_message(nonce, unbound.id));
  // Passes although the binding is a different one, because this version's signed message does not
  // contain it.
  EXPECT_TRUE(verify_relay_auth(unbound, nonce, other_binding));
  auto unknown = bound;
  // The signature is still the valid bound one, so the refusal comes from the version alone.
  unknown.version = 3;
  EXPECT_FALSE(verify_relay_auth(unknown, nonce, binding));
}

TEST(RelayAuth, KnownKeyGivesKnownPublicKey) {
  // RFC 8032, section 7.1, test 1.
  auto secret_bytes = *hex_decode("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  RelaySecretKey secret;
  // Copies without a bounds check: the 64 hex digits above must give exactly the 32 bytes the key
  // holds.
  std::ranges::copy(secret_bytes, secret.begin());
  EXPECT_EQ(hex_encode(relay_public_key(secret)), "d7502bc03170e799ae455f111530d770c58e34cc7ea130c80130f324cf2d3796");
  // The test vector signs an empty message. Ed25519 signatures are deterministic, so the result
  // can be compared byte for byte.
  auto signature = relay_signer_from_secret(secret)(std::span<const uint8_t>());
  EXPECT_EQ(hex_encode(signature),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

}  // namespace
}  // namespace kivo::net
