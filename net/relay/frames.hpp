#pragma once
// The relay's wire frames. Every WebSocket binary message between a relay client and the relay
// server carries exactly one frame: a type byte, then a fixed layout per type (below). The same
// codec runs on both sides; the server never sees anything but these frames and the QUIC packets
// inside them, which it cannot read.
//
//   type  name          direction  body
//   1     Challenge     s -> c     version u8, nonce [32]
//   2     Auth          c -> s     version u8, endpoint id [32], Ed25519 signature [64]
//   3     AuthOk        s -> c     (empty)
//   4     AuthRefused   s -> c     reason (UTF-8, at most 256 bytes, rest of the message)
//   5     SendTo        c -> s     destination id [32], datagram (rest of the message)
//   6     RecvFrom      s -> c     sender id [32], datagram (rest of the message)
//   7     YourAddress   s -> c     family u8 (4 or 6), address [4 or 16], port u16 big-endian
//   8     PeerGone      s -> c     endpoint id [32]
//   9     Ping          both       payload [8]
//   10    Pong          both       payload [8] (the ping's)
//
// SendTo and RecvFrom share one layout on purpose: the server turns one into the other by
// rewriting 33 bytes in place and forwards the very buffer it read (no copy of the datagram).
// The signature in Auth covers relay_bound_auth_message(nonce, id, binding): a fixed context
// text, the server's fresh nonce, the claimed id and the TLS channel binding of the connection it
// travels on, so it can neither be replayed to another connection, nor be passed on by the relay
// that received it to another relay (that relay's TLS session has another binding), nor be reused
// for another protocol that signs with the same key. Auth frames of version 1 predate the binding
// and sign relay_auth_message(nonce, id); the relay still takes them from such clients.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/error_enum.hpp"

namespace kivo::net {

// The endpoint id as the relay knows it: the endpoint's raw 32-byte Ed25519 public key.
using RelayPeerId = std::array<uint8_t, 32>;
using RelaySignature = std::array<uint8_t, 64>;
using RelayNonce = std::array<uint8_t, 32>;
// Keying material both ends of one TLS session derive alike (the "tls-exporter" channel binding);
// all zero on a plain-HTTP connection, which only loopback relays accept.
using RelayChannelBinding = std::array<uint8_t, 32>;

// The URL path of the WebSocket, below the relay URL's own path.
inline constexpr std::string_view relay_path = "/relay";
// The version of the Challenge frame's layout, which has not changed since the first client.
inline constexpr uint8_t relay_protocol_version = 1;
// Auth frames: version 2 signs the channel binding too; version 1 is what the first clients send.
inline constexpr uint8_t relay_auth_version = 2;
inline constexpr uint8_t relay_unbound_auth_version = 1;
// Largest WebSocket message either side accepts. 64 KiB holds the largest UDP payload a QUIC
// stack may produce (65527 bytes) with the 33-byte header, and bounds what one read may
// allocate.
inline constexpr size_t relay_max_frame_size = 65536;
// Type byte and endpoint id in front of every datagram.
inline constexpr size_t relay_datagram_header_size = 33;
inline constexpr size_t relay_max_datagram_size = relay_max_frame_size - relay_datagram_header_size;
inline constexpr size_t relay_max_reason_size = 256;
// Bound into every signature; the trailing version lets a later protocol change it.
inline constexpr std::string_view relay_auth_context = "kivo relay auth v1";
inline constexpr std::string_view relay_bound_auth_context = "kivo relay auth v2";

enum class RelayFrameType : uint8_t {
  Challenge = 1,
  Auth = 2,
  AuthOk = 3,
  AuthRefused = 4,
  SendTo = 5,
  RecvFrom = 6,
  YourAddress = 7,
  PeerGone = 8,
  Ping = 9,
  Pong = 10,
};

namespace relay_frame {
struct Challenge {
  uint8_t version = relay_protocol_version;
  RelayNonce nonce{};
  friend bool operator==(const Challenge&, const Challenge&) = default;
};
struct Auth {
  uint8_t version = relay_auth_version;
  RelayPeerId id{};
  RelaySignature signature{};
  friend bool operator==(const Auth&, const Auth&) = default;
};
struct AuthOk {
  friend bool operator==(const AuthOk&, const AuthOk&) = default;
};
struct AuthRefused {
  std::string reason;
  friend bool operator==(const AuthRefused&, const AuthRefused&) = default;
};
// `datagram` views the decoded message: valid only while that buffer lives.
struct SendTo {
  RelayPeerId to{};
  std::span<const uint8_t> datagram;
};
struct RecvFrom {
  RelayPeerId from{};
  std::span<const uint8_t> datagram;
};
struct YourAddress {
  boost::asio::ip::address address;
  uint16_t port = 0;
  friend bool operator==(const YourAddress&, const YourAddress&) = default;
};
struct PeerGone {
  RelayPeerId id{};
  friend bool operator==(const PeerGone&, const PeerGone&) = default;
};
struct Ping {
  uint64_t payload = 0;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
  uint64_t payload = 0;
  friend bool operator==(const Pong&, const Pong&) = default;
};
}  // namespace relay_frame

using RelayFrame = std::variant<relay_frame::Challenge, relay_frame::Auth, relay_frame::AuthOk,
                                relay_frame::AuthRefused, relay_frame::SendTo, relay_frame::RecvFrom,
                                relay_frame::YourAddress, relay_frame::PeerGone, relay_frame::Ping,
                                relay_frame::Pong>;

enum class RelayFrameErrorKind { Empty, UnknownType, WrongLength, TooLarge, BadAddressFamily, BadText };
constexpr ErrorVariant error_variant(RelayFrameErrorKind kind) {
  switch (kind) {
    case RelayFrameErrorKind::Empty: return {"Empty", "empty relay frame"};
    case RelayFrameErrorKind::UnknownType: return {"UnknownType", "unknown relay frame type"};
    case RelayFrameErrorKind::WrongLength: return {"WrongLength", "relay frame has the wrong length"};
    case RelayFrameErrorKind::TooLarge: return {"TooLarge", "relay frame is too large"};
    case RelayFrameErrorKind::BadAddressFamily: return {"BadAddressFamily", "relay frame has an unknown address family"};
    case RelayFrameErrorKind::BadText: return {"BadText", "relay frame text is not printable UTF-8"};
  }
  std::unreachable();
}
using RelayFrameError = ErrorEnum<RelayFrameErrorKind>;

// Decodes one message. Never reads outside `message`, never allocates from a count found in it
// (the only allocation is a refusal reason, bounded by relay_max_reason_size). Views in the
// result point into `message`.
std::expected<RelayFrame, RelayFrameError> decode_relay_frame(std::span<const uint8_t> message);

// The frame's type byte, or nothing for an empty message. Cheap: the hot path peeks first.
std::optional<RelayFrameType> peek_relay_frame_type(std::span<const uint8_t> message);

// Appends the encoded frame to `out`. Datagrams longer than relay_max_datagram_size and reasons
// longer than relay_max_reason_size are programming errors (the reason is cut to fit instead).
void encode_relay_frame(const RelayFrame& frame, std::vector<uint8_t>& out);
std::vector<uint8_t> encode_relay_frame(const RelayFrame& frame);

// A SendTo message for `datagram` (one allocation of the exact size).
std::vector<uint8_t> encode_relay_send_to(const RelayPeerId& to, std::span<const uint8_t> datagram);
// The same message in `out`, replacing what it held; a vector with the capacity already there
// (a recycled send buffer) is filled without allocating.
void encode_relay_send_to(const RelayPeerId& to, std::span<const uint8_t> datagram, std::vector<uint8_t>& out);

// Turns a message that decoded as SendTo into the RecvFrom the destination gets, in place:
// the type byte becomes RecvFrom and the destination id becomes the sender's id.
void rewrite_send_to_as_recv_from(std::span<uint8_t> message, const RelayPeerId& from);

// The bytes a version 1 Auth signature covers: relay_auth_context, a zero byte, the nonce, the id.
std::vector<uint8_t> relay_auth_message(const RelayNonce& nonce, const RelayPeerId& id);

// The bytes a version 2 Auth signature covers: relay_bound_auth_context, a zero byte, the nonce,
// the id, the channel binding.
std::vector<uint8_t> relay_bound_auth_message(const RelayNonce& nonce, const RelayPeerId& id,
                                              const RelayChannelBinding& binding);

// True when `text` is UTF-8 without control characters: safe to log or show as it is.
bool is_printable_utf8(std::string_view text);

}  // namespace kivo::net
