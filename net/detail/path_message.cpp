/*
 * Turns path messages into signed packets and back. A packet is a fixed header (magic, type byte,
 * sender key, signature) and a body whose layout depends on the type. seal_path_message builds the
 * body, signs it and puts the header in front; open_path_message reads the header through
 * peek_path_message, rebuilds the signed bytes with the receiver's key and parses the body only
 * once the signature holds. A change to a body's layout has to be made in both.
 */
#include "net/detail/path_message.hpp"

#include <nettle/eddsa.h>

#include <algorithm>
#include <cstring>

#include "net/endpoint_addr.hpp"

namespace kivo::net::detail {

namespace {

namespace asio = boost::asio;

constexpr std::array<uint8_t, 4> kMagic = {0x00, 'k', 'v', 'p'};
// What the signature covers starts with this, so it can never pass for another of the key's
// signatures (the relay login's, say).
constexpr std::string_view kContext = "kivo path message v1";
constexpr size_t kSignatureSize = 64;
// 4 + 1 + 32 + 64 = 101 bytes, which is also the offset where the body starts.
constexpr size_t kHeaderSize = kMagic.size() + 1 + 32 + kSignatureSize;

// Writes a family byte (4 or 6), the raw address and the port: 7 bytes for IPv4, 19 for IPv6. An
// IPv6 scope id is not carried.
void put_address(std::vector<uint8_t>& out, const asio::ip::udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v4()) {
    out.push_back(4);
    auto b = a.to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = a.to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(ep.port() >> 8));
  out.push_back(static_cast<uint8_t>(ep.port()));
}

// Reads one address from the front of `in` and moves `in` past it, so repeated calls walk a list.
// On an unknown family or too few bytes it returns nullopt and leaves `in` as it was.
std::optional<asio::ip::udp::endpoint> get_address(std::span<const uint8_t>& in) {
  if (in.empty()) return std::nullopt;
  uint8_t family = in[0];
  size_t len = family == 4 ? 4 : family == 6 ? 16 : 0;
  if (len == 0 || in.size() < 1 + len + 2) return std::nullopt;
  asio::ip::address address;
  if (family == 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), in.data() + 1, 4);
    address = asio::ip::address_v4(b);
  } else {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), in.data() + 1, 16);
    address = asio::ip::address_v6(b);
  }
  // High byte first, as put_address wrote it: 0x11 0x51 gives port 4433.
  uint16_t port = static_cast<uint16_t>(in[1 + len] << 8 | in[2 + len]);
  in = in.subspan(1 + len + 2);
  return asio::ip::udp::endpoint(address, port);
}

// The receiver's key is signed but does not travel in the packet, so both ends must build these
// bytes alike. Everything before the body has a fixed length, which leaves only one way to split
// them.
std::vector<uint8_t> signed_bytes(const PublicKeyBytes& receiver, uint8_t type, std::span<const uint8_t> body) {
  std::vector<uint8_t> m(kContext.begin(), kContext.end());
  m.insert(m.end(), receiver.begin(), receiver.end());
  m.push_back(type);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

}  // namespace

bool is_path_message(std::span<const uint8_t> packet) {
  return packet.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), packet.begin());
}

std::vector<uint8_t> seal_path_message(const PathMessage& message, const SecretKey& key,
                                       const PublicKeyBytes& receiver, size_t min_size) {
  std::vector<uint8_t> body;
  switch (message.type) {
    case PathMessageType::Ping:
      body.assign(message.probe.begin(), message.probe.end());
      // The comparison also keeps the unsigned subtraction from wrapping. With min_size 1200 the
      // body grows from 12 to 1099 bytes; with 0 the packet stays at 113.
      if (min_size > kHeaderSize + body.size()) body.resize(min_size - kHeaderSize, 0);
      break;
    case PathMessageType::Pong:
      body.assign(message.probe.begin(), message.probe.end());
      if (message.observed) {
        put_address(body, *message.observed);
        // The count goes in only behind an address, because the reader tells the optional fields
        // apart by what is left of the body. It is eight bytes, high byte first.
        if (message.received)
          for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(*message.received >> shift));
      }
      break;
    case PathMessageType::Candidates: {
      // Addresses past the first kMaxCandidates are left out without an error; open_path_message
      // rejects a larger count.
      size_t n = std::min(message.candidates.size(), kMaxCandidates);
      body.push_back(static_cast<uint8_t>(n));
      for (size_t i = 0; i < n; ++i) put_address(body, message.candidates[i]);
      break;
    }
  }
  const auto type = static_cast<uint8_t>(message.type);
  const auto& pub = key.public_key().as_bytes();
  auto m = signed_bytes(receiver, type, body);
  std::array<uint8_t, kSignatureSize> signature{};
  ed25519_sha512_sign(pub.data(), key.seed().data(), m.size(), m.data(), signature.data());

  std::vector<uint8_t> out(kMagic.begin(), kMagic.end());
  out.reserve(kHeaderSize + body.size());
  out.push_back(type);
  out.insert(out.end(), pub.begin(), pub.end());
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::optional<PathMessageHeader> peek_path_message(std::span<const uint8_t> packet) {
  if (!is_path_message(packet) || packet.size() < kHeaderSize) return std::nullopt;
  uint8_t type = packet[kMagic.size()];
  // Keeps the cast below to a named enumerator. A new message type has to widen this range.
  if (type < 1 || type > 3) return std::nullopt;
  PathMessageHeader h{static_cast<PathMessageType>(type), {}};
  std::memcpy(h.sender.data(), packet.data() + kMagic.size() + 1, 32);
  return h;
}

std::optional<PathMessage> open_path_message(std::span<const uint8_t> packet, const PublicKeyBytes& receiver) {
  auto header = peek_path_message(packet);
  if (!header) return std::nullopt;
  const uint8_t* signature = packet.data() + kMagic.size() + 1 + 32;
  auto body = packet.subspan(kHeaderSize);
  auto m = signed_bytes(receiver, static_cast<uint8_t>(header->type), body);
  if (!is_ed25519_identity_key(header->sender)) return std::nullopt;  // would verify forged signatures
  // Success proves that the sender holds the key named in the header; whether that key belongs to
  // the expected peer is left to the caller.
  if (ed25519_sha512_verify(header->sender.data(), m.size(), m.data(), signature) != 1) return std::nullopt;

  PathMessage out;
  out.type = header->type;
  out.sender = header->sender;
  switch (out.type) {
    case PathMessageType::Ping:
      // Bytes after the id are padding: they are signed like the rest but otherwise ignored.
      if (body.size() < out.probe.size()) return std::nullopt;
      std::memcpy(out.probe.data(), body.data(), out.probe.size());
      break;
    case PathMessageType::Pong: {
      if (body.size() < out.probe.size()) return std::nullopt;
      std::memcpy(out.probe.data(), body.data(), out.probe.size());
      body = body.subspan(out.probe.size());
      if (!body.empty()) {
        out.observed = get_address(body);
        if (!out.observed) return std::nullopt;
        // After the address a Pong has either nothing or exactly the eight-byte count; any other
        // remainder rejects the message.
        if (body.size() == 8) {
          uint64_t n = 0;
          for (uint8_t b : body) n = n << 8 | b;
          out.received = n;
        } else if (!body.empty()) {
          return std::nullopt;
        }
      }
      break;
    }
    case PathMessageType::Candidates: {
      if (body.empty() || body[0] > kMaxCandidates) return std::nullopt;
      size_t n = body[0];
      body = body.subspan(1);
      for (size_t i = 0; i < n; ++i) {
        auto a = get_address(body);
        if (!a) return std::nullopt;
        out.candidates.push_back(*a);
      }
      // The count and the addresses must use up the body exactly.
      if (!body.empty()) return std::nullopt;
      break;
    }
  }
  return out;
}

}  // namespace kivo::net::detail
