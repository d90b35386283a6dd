#pragma once
// How to reach a peer: its endpoint id (an Ed25519 public key), at most one relay server URL and
// its direct UDP socket addresses. Plain values, safe to copy and share between threads.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "base/error.hpp"

namespace kivo::net {

// Why a text or a byte string is not an endpoint id.
class InvalidEndpointId final : public ErrorValue {
public:
  explicit InvalidEndpointId(std::string reason) : reason_(std::move(reason)) {}
  std::string message() const override { return "invalid endpoint id: " + reason_; }

private:
  std::string reason_;
};

// True when the 32 bytes decode as a point of the Ed25519 curve by the decoding of RFC 8032
// (5.1.3): the y coordinate (the low 255 bits, little-endian) is below 2^255 - 19, the x
// coordinate it determines exists, and the sign bit is not set on x = 0.
bool is_ed25519_point(std::span<const uint8_t, 32> bytes);

// True when the 32 bytes are a key that can stand for an identity: a point as above that is not
// of small order. A small-order point (the identity, and the few points whose multiple by 8 is
// the identity) makes Ed25519 verification accept signatures that nobody's secret key made, so
// anyone could claim such an id.
bool is_ed25519_identity_key(std::span<const uint8_t, 32> bytes);

// An endpoint's identity: its 32-byte Ed25519 public key. Always a valid curve point.
class EndpointId {
public:
  static constexpr size_t kSize = 32;

  // The id of these 32 bytes, or an error when the length is wrong or they are not a point.
  static std::expected<EndpointId, InvalidEndpointId> from_bytes(std::span<const uint8_t> bytes);

  // 64 hexadecimal digits (either case) of a valid key.
  static std::expected<EndpointId, InvalidEndpointId> parse(std::string_view text);

  const std::array<uint8_t, kSize>& as_bytes() const { return bytes_; }
  // 64 lowercase hexadecimal digits.
  std::string to_string() const;
  // The first 5 bytes as 10 lowercase hexadecimal digits, for logs.
  std::string fmt_short() const;

  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

private:
  explicit EndpointId(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  std::array<uint8_t, kSize> bytes_;
};

// Why a text is not a relay URL.
class InvalidRelayUrl final : public ErrorValue {
public:
  explicit InvalidRelayUrl(std::string reason) : reason_(std::move(reason)) {}
  std::string message() const override { return "invalid relay URL: " + reason_; }

private:
  std::string reason_;
};

// The URL of a relay server: an absolute URL (RFC 3986) with a scheme; for the http, https, ws
// and wss schemes also a host. Keeps the text it was parsed from, which is also its text form.
class RelayUrl {
public:
  static std::expected<RelayUrl, InvalidRelayUrl> parse(std::string_view text);

  const std::string& as_str() const { return text_; }
  const std::string& to_string() const { return text_; }
  // Lowercase scheme, e.g. "https".
  const std::string& scheme() const { return scheme_; }
  // The host as written (an IPv6 literal without its brackets); empty when there is none.
  const std::string& host() const { return host_; }
  std::optional<uint16_t> port() const { return port_; }

  // Ordered and compared by text.
  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const RelayUrl& a, const RelayUrl& b) { return a.text_ <=> b.text_; }

private:
  RelayUrl() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<uint16_t> port_;
};

// A peer's endpoint id and the transport addresses it may be reached at.
struct EndpointAddr {
  EndpointId id;
  std::optional<RelayUrl> relay_url;
  std::set<boost::asio::ip::udp::endpoint> direct_addresses;

  explicit EndpointAddr(EndpointId endpoint_id) : id(endpoint_id) {}
  EndpointAddr(EndpointId endpoint_id, std::optional<RelayUrl> relay,
               std::set<boost::asio::ip::udp::endpoint> direct)
      : id(endpoint_id), relay_url(std::move(relay)), direct_addresses(std::move(direct)) {}

  friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;
};

}  // namespace kivo::net

template <> struct fmt::formatter<kivo::net::EndpointId> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(const kivo::net::EndpointId& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.to_string(), ctx);
  }
};
template <> struct fmt::formatter<kivo::net::RelayUrl> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(const kivo::net::RelayUrl& url, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(url.as_str(), ctx);
  }
};
