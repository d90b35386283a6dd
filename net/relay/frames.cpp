/*
 * Turns relay messages into typed frames and back. Decoding checks the length a type demands
 * before it touches the fields, copies ids, nonces and signatures out, and leaves datagrams as
 * views into the message. Encoding visits the frame variant and appends the type byte and fields
 * to the caller's buffer, so the two directions must agree on every offset. Datagrams also have a
 * shorter route that skips the variant: one function writes a SendTo directly, another turns it
 * into a RecvFrom in place. The remaining functions build the byte strings that Auth signatures
 * cover.
 */
#include "net/relay/frames.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace kivo::net {

namespace {

using Fail = std::unexpected<RelayFrameError>;

Fail failure(RelayFrameErrorKind kind) { return std::unexpected(RelayFrameError(kind)); }

// Copies the first N bytes and does not check that they exist, so callers test the length first.
template <size_t N> std::array<uint8_t, N> take_array(std::span<const uint8_t> bytes) {
  std::array<uint8_t, N> out;
  std::memcpy(out.data(), bytes.data(), N);
  return out;
}

// Needs at least 8 bytes. Each step moves the earlier bytes up by 8 bits, so the first byte ends
// as the most significant: seven zero bytes and then 0x05 give 5.
uint64_t read_u64_be(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

void put_u64_be(std::vector<uint8_t>& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_type(std::vector<uint8_t>& out, RelayFrameType type) { out.push_back(static_cast<uint8_t>(type)); }

}  // namespace

// Decodes each character to its code point, because range checks on single bytes would miss
// overlong forms and C1 controls. Empty text passes. Newline and tab count as control characters
// and are refused.
bool is_printable_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) return false;
      ++i;
      continue;
    }
    size_t extra;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07; }
    else return false;
    // The count on the left includes the lead byte, so it must exceed the number of continuation
    // bytes. A three-byte lead with two bytes left gives 2 <= 2 and is refused before the loop
    // could read past the end.
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates, values past Unicode and C1 controls are refused.
    static constexpr uint32_t min_for_extra[] = {0, 0x80, 0x800, 0x10000};
    // The bytes C0 80 decode to 0, below the two-byte minimum of 0x80, and are refused as
    // overlong.
    if (cp < min_for_extra[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x80 && cp <= 0x9f) return false;
    i += extra + 1;
  }
  return true;
}

// The byte is cast without a check, so the result may match no enumerator; callers need a default
// branch.
std::optional<RelayFrameType> peek_relay_frame_type(std::span<const uint8_t> message) {
  if (message.empty()) return std::nullopt;
  return static_cast<RelayFrameType>(message[0]);
}

std::expected<RelayFrame, RelayFrameError> decode_relay_frame(std::span<const uint8_t> message) {
  if (message.empty()) return failure(RelayFrameErrorKind::Empty);
  if (message.size() > relay_max_frame_size) return failure(RelayFrameErrorKind::TooLarge);
  auto body = message.subspan(1);
  auto exactly = [&](size_t n) { return body.size() == n; };
  switch (static_cast<RelayFrameType>(message[0])) {
    case RelayFrameType::Challenge:
      if (!exactly(1 + 32)) return failure(RelayFrameErrorKind::WrongLength);
      return relay_frame::Challenge{body[0], take_array<32>(body.subspan(1))};
    case RelayFrameType::Auth:
      if (!exactly(1 + 32 + 64)) return failure(RelayFrameErrorKind::WrongLength);
      // The body holds the version at 0, the id at 1 to 32 and the signature at 33 to 96. The
      // version is handed on unjudged.
      return relay_frame::Auth{body[0], take_array<32>(body.subspan(1)), take_array<64>(body.subspan(33))};
    case RelayFrameType::AuthOk:
      if (!exactly(0)) return failure(RelayFrameErrorKind::WrongLength);
      return relay_frame::AuthOk{};
    case RelayFrameType::AuthRefused: {
      // Checked before the copy, so the message cannot make the string larger than the limit.
      if (body.size() > relay_max_reason_size) return failure(RelayFrameErrorKind::WrongLength);
      std::string reason(body.begin(), body.end());
      if (!is_printable_utf8(reason)) return failure(RelayFrameErrorKind::BadText);
      return relay_frame::AuthRefused{std::move(reason)};
    }
    case RelayFrameType::SendTo:
      if (body.size() < 32) return failure(RelayFrameErrorKind::WrongLength);
      // A body of exactly 32 bytes is accepted and yields an empty datagram.
      return relay_frame::SendTo{take_array<32>(body), body.subspan(32)};
    case RelayFrameType::RecvFrom:
      if (body.size() < 32) return failure(RelayFrameErrorKind::WrongLength);
      return relay_frame::RecvFrom{take_array<32>(body), body.subspan(32)};
    case RelayFrameType::YourAddress: {
      if (body.empty()) return failure(RelayFrameErrorKind::WrongLength);
      relay_frame::YourAddress out;
      size_t address_size;
      if (body[0] == 4) address_size = 4;
      else if (body[0] == 6) address_size = 16;
      else return failure(RelayFrameErrorKind::BadAddressFamily);
      // The family byte fixes the whole length: 1 + 4 + 2 = 7 body bytes for IPv4, 1 + 16 + 2 = 19
      // for IPv6.
      if (!exactly(1 + address_size + 2)) return failure(RelayFrameErrorKind::WrongLength);
      if (address_size == 4)
        out.address = boost::asio::ip::address_v4(take_array<4>(body.subspan(1)));
      else
        out.address = boost::asio::ip::address_v6(take_array<16>(body.subspan(1)));
      // The port follows the address, high byte first: 0x01 0xBB gives 443.
      out.port = static_cast<uint16_t>((body[1 + address_size] << 8) | body[2 + address_size]);
      return out;
    }
    case RelayFrameType::PeerGone:
      if (!exactly(32)) return failure(RelayFrameErrorKind::WrongLength);
      return relay_frame::PeerGone{take_array<32>(body)};
    case RelayFrameType::Ping:
      if (!exactly(8)) return failure(RelayFrameErrorKind::WrongLength);
      return relay_frame::Ping{read_u64_be(body)};
    case RelayFrameType::Pong:
      if (!exactly(8)) return failure(RelayFrameErrorKind::WrongLength);
      return relay_frame::Pong{read_u64_be(body)};
  }
  // Reached only by type bytes without a case above, since each case returns.
  return failure(RelayFrameErrorKind::UnknownType);
}

void encode_relay_frame(const RelayFrame& frame, std::vector<uint8_t>& out) {
  struct Encoder {
    std::vector<uint8_t>& out;
    void operator()(const relay_frame::Challenge& f) {
      put_type(out, RelayFrameType::Challenge);
      out.push_back(f.version);
      put(out, f.nonce);
    }
    void operator()(const relay_frame::Auth& f) {
      put_type(out, RelayFrameType::Auth);
      out.push_back(f.version);
      put(out, f.id);
      put(out, f.signature);
    }
    void operator()(const relay_frame::AuthOk&) { put_type(out, RelayFrameType::AuthOk); }
    void operator()(const relay_frame::AuthRefused& f) {
      put_type(out, RelayFrameType::AuthRefused);
      // Cut at a character boundary so the receiver still sees valid UTF-8.
      size_t n = std::min(f.reason.size(), relay_max_reason_size);
      while (n < f.reason.size() && n > 0 && (static_cast<unsigned char>(f.reason[n]) & 0xc0) == 0x80) --n;
      // If a three-byte character starts at index 255 of a longer reason, byte 256 is a
      // continuation byte, so n steps back to 255 and the whole character is dropped.
      out.insert(out.end(), f.reason.begin(), f.reason.begin() + static_cast<ptrdiff_t>(n));
    }
    void operator()(const relay_frame::SendTo& f) {
      assert(f.datagram.size() <= relay_max_datagram_size);
      put_type(out, RelayFrameType::SendTo);
      put(out, f.to);
      put(out, f.datagram);
    }
    void operator()(const relay_frame::RecvFrom& f) {
      assert(f.datagram.size() <= relay_max_datagram_size);
      put_type(out, RelayFrameType::RecvFrom);
      put(out, f.from);
      put(out, f.datagram);
    }
    void operator()(const relay_frame::YourAddress& f) {
      put_type(out, RelayFrameType::YourAddress);
      auto address = f.address;
      // A v4 client seen on a dual-stack socket is reported as the v4 address it is.
      if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
      if (address.is_v4()) {
        out.push_back(4);
        put(out, address.to_v4().to_bytes());
      } else {
        out.push_back(6);
        put(out, address.to_v6().to_bytes());
      }
      out.push_back(static_cast<uint8_t>(f.port >> 8));
      out.push_back(static_cast<uint8_t>(f.port));
    }
    void operator()(const relay_frame::PeerGone& f) {
      put_type(out, RelayFrameType::PeerGone);
      put(out, f.id);
    }
    void operator()(const relay_frame::Ping& f) {
      put_type(out, RelayFrameType::Ping);
      put_u64_be(out, f.payload);
    }
    void operator()(const relay_frame::Pong& f) {
      put_type(out, RelayFrameType::Pong);
      put_u64_be(out, f.payload);
    }
  };
  std::visit(Encoder{out}, frame);
}

std::vector<uint8_t> encode_relay_frame(const RelayFrame& frame) {
  std::vector<uint8_t> out;
  encode_relay_frame(frame, out);
  return out;
}

// The datagram must not point into out, because clearing or growing the vector invalidates such a
// view before it is copied.
void encode_relay_send_to(const RelayPeerId& to, std::span<const uint8_t> datagram, std::vector<uint8_t>& out) {
  assert(datagram.size() <= relay_max_datagram_size);
  // Appending to a cleared vector copies each byte once; sizing it first would zero-fill it too.
  out.clear();
  out.reserve(relay_datagram_header_size + datagram.size());
  put_type(out, RelayFrameType::SendTo);
  put(out, to);
  put(out, datagram);
}

std::vector<uint8_t> encode_relay_send_to(const RelayPeerId& to, std::span<const uint8_t> datagram) {
  std::vector<uint8_t> out;
  encode_relay_send_to(to, datagram, out);
  return out;
}

// Only the first 33 bytes change, so a datagram view decoded earlier from this message stays
// valid, and the decoded destination id survives because it was copied.
void rewrite_send_to_as_recv_from(std::span<uint8_t> message, const RelayPeerId& from) {
  assert(message.size() >= relay_datagram_header_size);
  message[0] = static_cast<uint8_t>(RelayFrameType::RecvFrom);
  std::memcpy(message.data() + 1, from.data(), from.size());
}

// Signer and verifier must build identical bytes, so any change of order or context breaks
// existing signatures. The length is always 18 + 1 + 32 + 32 = 83.
std::vector<uint8_t> relay_auth_message(const RelayNonce& nonce, const RelayPeerId& id) {
  std::vector<uint8_t> out;
  out.reserve(relay_auth_context.size() + 1 + nonce.size() + id.size());
  out.insert(out.end(), relay_auth_context.begin(), relay_auth_context.end());
  out.push_back(0);
  put(out, nonce);
  put(out, id);
  return out;
}

// The different context text keeps a signature of one version from passing as the other. With the
// binding last, the length is 115 bytes.
std::vector<uint8_t> relay_bound_auth_message(const RelayNonce& nonce, const RelayPeerId& id,
                                              const RelayChannelBinding& binding) {
  std::vector<uint8_t> out;
  out.reserve(relay_bound_auth_context.size() + 1 + nonce.size() + id.size() + binding.size());
  out.insert(out.end(), relay_bound_auth_context.begin(), relay_bound_auth_context.end());
  out.push_back(0);
  put(out, nonce);
  put(out, id);
  put(out, binding);
  return out;
}

}  // namespace kivo::net
