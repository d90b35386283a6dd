#pragma once
// The state behind an `Endpoint`: sockets, the connection-id routing table, the queue of
// incoming connections. Touched only on the strand.
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/detail/common.hpp"
#include "net/detail/connection_state.hpp"
#include "net/detail/pending_op.hpp"
#include "net/detail/relay_set.hpp"
#include "net/detail/tls_identity.hpp"
#include "net/detail/udp_socket.hpp"
#include "net/endpoint.hpp"

namespace kivo::net::detail {

// Length of every connection id we issue; short-header packets carry no length, so all are equal.
inline constexpr size_t kCidLen = 16;
// Connections in the handshake at once; Initial packets beyond this are dropped, so a flood of
// connection attempts cannot exhaust memory.
inline constexpr size_t kMaxHandshaking = 512;
// Connections accepted by the transport but not yet taken by `accept`.
inline constexpr size_t kMaxAcceptQueue = 128;

// A connection id as a map key: no allocation per lookup.
struct CidKey {
  uint8_t len = 0;
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  explicit CidKey(std::span<const uint8_t> cid) : len(static_cast<uint8_t>(std::min<size_t>(cid.size(), bytes.size()))) {
    std::memcpy(bytes.data(), cid.data(), len);
  }
  friend bool operator==(const CidKey& a, const CidKey& b) {
    return a.len == b.len && std::memcmp(a.bytes.data(), b.bytes.data(), a.len) == 0;
  }
};

struct CidHash {
  size_t operator()(const CidKey& k) const noexcept {
    // Connection ids are random: their first bytes are a fine hash.
    uint64_t h = 0;
    std::memcpy(&h, k.bytes.data(), std::min<size_t>(k.len, sizeof(h)));
    return static_cast<size_t>(h ^ k.len);
  }
};

struct EndpointAnchor {
  std::shared_ptr<EndpointState> ep;
  ~EndpointAnchor();
};

class EndpointState : public std::enable_shared_from_this<EndpointState> {
public:
  EndpointState(asio::any_io_executor executor, EndpointOptions options, SecretKey key,
                std::shared_ptr<TlsIdentity> tls);
  ~EndpointState();

  // No socket at all in relay-only mode.
  io::Result<void> open_sockets();
  // Starts the sockets' receive loops and the relay clients; on the strand.
  void start();

  const asio::any_io_executor executor;
  const Strand strand;
  const EndpointOptions options;
  const SecretKey key;
  const std::shared_ptr<TlsIdentity> tls;
  std::array<uint8_t, 32> reset_secret{};

  // ---- on the strand
  UdpSocket* socket_for(const asio::ip::udp::endpoint& to);
  // Sends one packet through the relay at `url` to `to`; dropped when that relay is unusable.
  void relay_send(const std::string& url, const RelayPeerId& to, std::span<const uint8_t> packet);
  // Peers can reach us: the home relay is connected, or no relay is configured.
  bool online() const;
  void register_cid(std::span<const uint8_t> cid, const std::shared_ptr<ConnectionState>& conn);
  void unregister_cid(std::span<const uint8_t> cid);
  void forget(ConnectionState& conn);
  // Queues `conn` for `process` soon (coalesced).
  void schedule(ConnectionState& conn);
  // A socket could not take more packets: `conn` wants to write once it can.
  void want_write(ConnectionState& conn);
  void surface_incoming(const std::shared_ptr<ConnectionState>& conn);
  std::shared_ptr<ConnectionState> pop_incoming();
  void close_now();
  // Ends every connection at once (code 0) but keeps the sockets.
  void abandon_connections();
  bool closed() const { return closed_; }
  void flush_sockets();
  ngtcp2_sockaddr_union next_virtual_address();

  // Hands one datagram to the endpoint as if its socket had received it, then ends the batch.
  // For the fuzzer, which drives an endpoint without a network; call on the strand.
  void receive(const Datagram& d) {
    on_datagram(d);
    on_batch_end();
  }

  std::deque<std::shared_ptr<OpBase>> accept_waiters;
  std::deque<std::shared_ptr<OpBase>> online_waiters;
  size_t handshaking = 0;
  std::vector<asio::ip::udp::endpoint> local_addrs;

  // QUIC packets sent to and received from `addr` on all our established connections with
  // `peer`. Both ends of a path sum the same set of connections, so the two counts compare.
  struct Traffic {
    uint64_t sent = 0;
    uint64_t received = 0;
  };
  Traffic traffic_with(const PublicKeyBytes& peer, const PathAddr& addr) const;

  // The home relay's URL as handles on any thread read it.
  std::optional<std::string> published_home() const;
  // The addresses a peer can try to reach us at directly: each interface address of the bound
  // families with the socket's port (IPv6 link-local addresses left out, loopback addresses only
  // where a family has no other), the public address the home relay sees with the socket's port,
  // and the addresses peers saw our probes come from. A socket bound to one address gives just
  // that address (and what the outside sees of it); relay-only mode gives none. Any thread.
  std::vector<asio::ip::udp::endpoint> own_candidates() const;

private:
  void on_datagram(const Datagram& d);
  void on_relay_datagram(const std::string& url, const RelayPeerId& from, std::span<const uint8_t> data);
  // One packet from a socket (relay_from null) or from the relay at from.relay_url.
  void on_packet(const PathAddr& from, std::span<const uint8_t> data, const RelayPeerId* relay_from);
  void on_relay_change();
  // A path message (not a QUIC packet) from a socket or a relay.
  void on_path_message(const PathAddr& from, std::span<const uint8_t> data, const RelayPeerId* relay_from);
  void learn_reflexive(const asio::ip::udp::endpoint& seen);
  void on_batch_end();
  void on_writable();
  void run_scheduled();

  std::vector<std::unique_ptr<UdpSocket>> sockets_;
  RelaySet relays_;
  mutable std::mutex home_mutex_;
  std::optional<std::string> home_;  // guarded by home_mutex_
  std::optional<asio::ip::address> public_ip_;  // guarded by home_mutex_
  std::vector<asio::ip::udp::endpoint> reflexive_;  // guarded by home_mutex_
  // Path messages whose signature we check: a token bucket, so a flood costs bounded CPU.
  double message_tokens_ = 0;
  uint64_t message_tokens_at_ = 0;
  std::unordered_map<CidKey, std::shared_ptr<ConnectionState>, CidHash> by_cid_;
  std::vector<std::shared_ptr<ConnectionState>> scheduled_;
  std::vector<std::weak_ptr<ConnectionState>> want_write_;
  std::deque<std::shared_ptr<ConnectionState>> incoming_;
  bool run_posted_ = false;
  bool in_batch_ = false;  // inside a receive batch: its end processes the scheduled work
  std::atomic<bool> closed_ = false;  // read by handles on any thread
  uint64_t next_virtual_ = 1;
};

}  // namespace kivo::net::detail
