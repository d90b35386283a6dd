#pragma once
// Network paths to a peer. A connection may know several: direct UDP addresses of the peer and
// relay servers (a relay path names only the relay; the peer is the connection's). One of them
// is selected and carries the packets; which one may change while the connection runs, below
// QUIC, so neither side's QUIC state sees it.
#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace kivo::net {

namespace asio = boost::asio;

enum class PathKind { Direct, Relay };

// Where a path leads: a UDP socket address (Direct) or a relay server's URL (Relay).
struct PathAddr {
  PathKind kind = PathKind::Direct;
  asio::ip::udp::endpoint ip;  // Direct paths only
  std::string relay_url;       // Relay paths only

  static PathAddr direct(asio::ip::udp::endpoint ep) { return {PathKind::Direct, ep, {}}; }
  static PathAddr relay(std::string url) { return {PathKind::Relay, {}, std::move(url)}; }
  bool is_ip() const { return kind == PathKind::Direct; }
  friend bool operator==(const PathAddr&, const PathAddr&) = default;
};

struct PathInfo {
  uint64_t id = 0;      // unique within its connection, never reused
  PathAddr addr;
  bool validated = false;  // an authenticated packet from the peer arrived on it
  bool selected = false;   // the path that carries the connection's packets now
};

std::string to_string(const PathAddr& addr);

}  // namespace kivo::net
