#pragma once
// The peer-to-peer QUIC endpoint: UDP sockets and relay clients, a fresh Ed25519 identity, the
// connections made and accepted on them. `Endpoint` is a cheap handle; the endpoint closes when `close` is called
// or when the last handle (connections included) is gone.
//
// All state of an endpoint lives on one strand of the executor given to `bind`. Handles may be
// used from any thread; operations complete on the caller's executor.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "net/connection.hpp"
#include "net/endpoint_addr.hpp"
#include "net/error.hpp"
#include "net/secret_key.hpp"
#include "net/transport_config.hpp"

namespace kivo::net {

namespace detail {
class EndpointState;
struct EndpointAnchor;
}  // namespace detail

// The relays an endpoint uses when its owner names none of its own: the service's two public
// relay servers. No access token goes with them; relays that require one refuse us.
inline const std::vector<std::string>& preset_relay_urls() {
  static const std::vector<std::string> urls = {"https://relay1.kivo.example", "https://relay2.kivo.example"};
  return urls;
}

struct EndpointOptions {
  // Protocols that incoming connections may use. Empty: the endpoint only dials and drops every
  // connection attempt made to it.
  std::vector<std::string> alpns;
  TransportConfig transport;
  // The identity; a fresh key is generated when empty (every bind of the programs does that).
  std::optional<SecretKey> secret_key;
  // Local addresses to bind, one socket each. Empty: 0.0.0.0:0 and [::]:0 (IPv6 only when the
  // machine has it).
  std::vector<asio::ip::udp::endpoint> bind_addrs;
  // Relay servers ("https://host[:port]", or "http://" for a loopback host), in order of
  // preference. All are tried at once; the first that lets us in becomes the home relay, which
  // peers are told about in `addr()` and which the endpoint keeps connected (reconnecting with
  // back-off). Empty: direct paths only.
  std::vector<std::string> relay_urls;
  // The access token the relays require; empty sends none.
  std::string relay_token;
  // No UDP socket at all: every packet goes through a relay.
  bool relay_only = false;
  // Extra trust anchors (PEM) for relays with private certificates; tests use it.
  std::optional<std::string> relay_ca_file;
  // Longest pause between reconnection attempts to a relay. Tests shorten it.
  std::chrono::milliseconds relay_max_backoff{10'000};
  // Tests only: dial without presenting our key, to check that acceptors refuse such dialers.
  bool dial_without_key = false;
};

class Endpoint {
public:
  // Opens the sockets and sets up the identity. Fails when no socket can be bound.
  static io::Result<Endpoint> bind(asio::any_io_executor executor, EndpointOptions options = {});

  // This endpoint's id: the public half of its key.
  const EndpointId& id() const;
  const SecretKey& secret_key() const;
  const std::vector<std::string>& alpns() const;
  // The executor given to `bind` (not the endpoint's strand).
  asio::any_io_executor executor() const;
  // The bound sockets' local addresses.
  std::vector<asio::ip::udp::endpoint> local_addrs() const;
  // This endpoint's id with the addresses peers can try: the home relay's URL once one is chosen,
  // each interface address of the bound families with the socket's port (IPv6 link-local
  // addresses left out, loopback addresses only where a family has no other), the public address
  // the home relay sees us at with the socket's port, and the addresses peers saw our probes
  // come from. A socket bound to one address gives just that address (and what the outside sees
  // of it); relay-only mode gives none.
  EndpointAddr addr() const;
  // The home relay's URL, once one of the configured relays has answered.
  std::optional<RelayUrl> home_relay() const;

  // Dials `addr` for `alpn` and waits until both sides have verified each other. Tries the
  // relay and every direct address at once; the first that answers carries the connection. While
  // the relay carries it, both ends tell each other their addresses through the relay and probe
  // each other's addresses directly; a direct path whose probe the peer answered (signed with its
  // key) takes over, and the relay takes back over when that path goes silent.
  asio::awaitable<Result<Connection, ConnectionError>> connect(EndpointAddr addr, std::string alpn);
  // The next connection a peer opens to us, once its ALPN is known; nullopt once closed.
  asio::awaitable<std::optional<Incoming>> accept();
  // Completes once peers can reach this endpoint: when the home relay's connection is up, or at
  // once when no relays are configured. Never completes while no relay can be reached; callers
  // race it with a time-out.
  asio::awaitable<void> online();
  // Closes every connection (code 0), then the sockets. Idempotent.
  asio::awaitable<void> close();
  bool is_closed() const;

  friend bool operator==(const Endpoint& a, const Endpoint& b) { return a.anchor_ == b.anchor_; }

private:
  friend class Router;
  explicit Endpoint(std::shared_ptr<detail::EndpointAnchor> anchor);
  detail::EndpointState& state() const;
  std::shared_ptr<detail::EndpointAnchor> anchor_;
};

}  // namespace kivo::net
