/*
 * Renders a path as text: a relay path by its URL, a direct one as address:port with IPv6
 * bracketed.
 */
#include "net/path.hpp"

#include <fmt/format.h>

namespace kivo::net {

std::string to_string(const PathAddr& addr) {
  if (addr.kind == PathKind::Relay) return "relay " + addr.relay_url;
  const auto& a = addr.ip.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), addr.ip.port())
                   : fmt::format("{}:{}", a.to_string(), addr.ip.port());
}

}  // namespace kivo::net
