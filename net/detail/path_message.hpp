#pragma once
// Messages that find and prove direct paths between two endpoints, sent beside the QUIC packets
// on the same sockets and relays. A QUIC packet always has the fixed bit (0x40) set in its first
// byte; these start with a zero byte, so the two never mix.
//
// Every message names its sender and carries the sender's Ed25519 signature over the receiver's
// key, the type and the body: only the holder of an endpoint key can announce addresses for it
// or answer a probe, and a message made for one endpoint is worthless to another.
//
// - Candidates: the sender's addresses, sent through the relay that carries the connection.
// - Ping: a probe sent straight to one of the peer's addresses, with a fresh random id.
// - Pong: the answer, sent back to where the ping came from, with the ping's id, the address
//   the ping came from (how the sender looks from the outside) and how many QUIC packets of the
//   sender's had arrived from that address (how lossy the path is).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "net/secret_key.hpp"

namespace kivo::net::detail {

enum class PathMessageType : uint8_t { Candidates = 1, Ping = 2, Pong = 3 };

using ProbeId = std::array<uint8_t, 12>;

// Most candidates one message carries.
inline constexpr size_t kMaxCandidates = 16;

struct PathMessage {
  PathMessageType type = PathMessageType::Ping;
  PublicKeyBytes sender{};
  ProbeId probe{};                                        // Ping, Pong
  std::optional<boost::asio::ip::udp::endpoint> observed;  // Pong
  std::optional<uint64_t> received;                        // Pong, only beside `observed`
  std::vector<boost::asio::ip::udp::endpoint> candidates;  // Candidates
};

// True when `packet` is a path message rather than a QUIC packet.
bool is_path_message(std::span<const uint8_t> packet);

// Encodes and signs `message` (its `sender` is ignored: the key's public half goes in) for
// `receiver`. A Ping is padded with zeros to `min_size` bytes, so it proves that the path
// carries packets of that size.
std::vector<uint8_t> seal_path_message(const PathMessage& message, const SecretKey& key,
                                       const PublicKeyBytes& receiver, size_t min_size = 0);

// The sender and type of a path message, read without checking the signature, so a receiver
// can drop messages from strangers before spending a signature check on them.
struct PathMessageHeader {
  PathMessageType type;
  PublicKeyBytes sender;
};
std::optional<PathMessageHeader> peek_path_message(std::span<const uint8_t> packet);

// Decodes `packet` and checks its signature for `receiver` (our own key). nullopt for anything
// malformed, unsigned, or signed for another receiver.
std::optional<PathMessage> open_path_message(std::span<const uint8_t> packet, const PublicKeyBytes& receiver);

}  // namespace kivo::net::detail
