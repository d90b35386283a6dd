#pragma once
// One QUIC connection driven through ngtcp2, on the endpoint's strand.
//
// ngtcp2 sees one fixed virtual path per connection: a private IPv6 address made up for this
// peer. The real paths (direct UDP addresses and relay servers) live in `paths_`, which picks
// where each packet goes. Only the QUIC client may migrate a connection, and either side may
// need to move from a relay to a direct path, so the move happens here, below QUIC.
//
// The order of work follows ngtcp2's reference loop: read a batch of packets (callbacks only
// record what happened), then wake the parked operations, write, and re-arm the timer.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "net/detail/common.hpp"
#include "net/detail/path_message.hpp"
#include "net/detail/path_prober.hpp"
#include "net/detail/path_set.hpp"
#include "net/detail/pending_op.hpp"
#include "net/detail/stream_state.hpp"
#include "net/detail/tls_identity.hpp"
#include "net/error.hpp"
#include "net/secret_key.hpp"

namespace kivo::net::detail {

class EndpointState;
class ConnectionState;
struct EndpointAnchor;

// Shared by every application handle of one connection (Connection, Incoming, streams). When
// the last handle goes, the connection is told so.
struct ConnectionAnchor {
  std::shared_ptr<ConnectionState> conn;
  std::shared_ptr<EndpointAnchor> endpoint;
  ~ConnectionAnchor();
};

class ConnectionState final : public PeerKeyCheck, public std::enable_shared_from_this<ConnectionState> {
public:
  enum class Phase { Handshaking, Established, Closing, Draining, Closed };

  // A dialling connection to `peer` over `candidates`.
  static Result<std::shared_ptr<ConnectionState>, ConnectionError> client(EndpointState& ep, const EndpointId& peer,
                                                                          const std::vector<PathAddr>& candidates,
                                                                          const std::string& alpn);
  // An accepting connection for a client's first Initial packet.
  // `relay_from` is the sender's id as the relay vouched for it, when the packet came that way.
  static std::shared_ptr<ConnectionState> server(EndpointState& ep, const ngtcp2_pkt_hd& hd, const PathAddr& from,
                                                 const PublicKeyBytes* relay_from, uint64_t ts);

  ~ConnectionState() override;

  // ---- driven by the endpoint
  // `relay_from`: as for `server`; null for packets from a socket.
  void read_packet(const PathAddr& from, std::span<const uint8_t> packet, uint64_t ts,
                   const PublicKeyBytes* relay_from = nullptr);
  // After packets were read or the application changed something: wake parked operations,
  // write, re-arm the timer.
  void process(uint64_t ts);
  // Closes locally with an application code (the application, the endpoint, or the last handle).
  void close_local(uint64_t code, std::string reason);
  // The endpoint is going away: close at once and forget everything.
  void abandon(const ConnectionError& why);
  void on_handles_gone();
  // A verified path message from the peer (a Pong or its Candidates) arrived from `from`.
  void on_path_message(const PathMessage& message, const PathAddr& from);
  // The peer probed us from `from`: an address worth probing back.
  void on_peer_probe(const PathAddr& from);
  // The QUIC packets this connection sent to and received from `addr`; nullptr for an address
  // that is none of its paths.
  const PathSet::Traffic* traffic(const PathAddr& addr) const { return paths_.traffic(addr); }

  // ---- used by the application's handles (on the strand)
  std::optional<ConnectionError> failure() const;
  Result<std::shared_ptr<StreamState>, ConnectionError> try_open_bi(bool& blocked);
  std::shared_ptr<StreamState> pop_incoming_stream();
  // Queues application data on a stream, as much as the send window allows; returns how much.
  size_t queue_data(StreamState& s, Bytes& data);
  void request_fin(StreamState& s);
  void reset_stream(StreamState& s, uint64_t code);
  void stop_stream(StreamState& s, uint64_t code);
  // The application consumed `n` received bytes of `s`: return their flow-control credit.
  void consumed(StreamState& s, uint64_t n);
  void schedule();

  // ---- parked operations that wait on the connection as a whole
  std::deque<std::shared_ptr<OpBase>> accept_waiters;
  std::deque<std::shared_ptr<OpBase>> open_waiters;
  std::deque<std::shared_ptr<OpBase>> handshake_waiters;
  std::deque<std::shared_ptr<OpBase>> closed_waiters;
  std::deque<std::weak_ptr<StreamState>> window_waiters;  // writers waiting for send-window room

  // ---- read by any thread through the handles
  bool is_client() const { return is_client_; }
  const std::string& alpn() const { return alpn_; }
  // Set once the handshake has verified the peer; read only after that.
  const EndpointId& remote_id() const { return *remote_id_; }
  Phase phase() const { return phase_; }
  uint64_t stable_id() const { return reinterpret_cast<uintptr_t>(this); }
  std::optional<ConnectionError> published_close_reason() const;
  std::vector<PathInfo> published_paths() const;
  std::optional<uint64_t> published_selected() const;
  std::optional<PathAddr> published_remote() const;
  void publish_local_close(uint64_t code, std::string_view reason);

  EndpointState& endpoint() const { return *ep_; }

  // PeerKeyCheck: runs inside the TLS handshake.
  bool check_peer_key(const std::optional<PublicKeyBytes>& key) override;

private:
  ConnectionState(EndpointState& ep, bool is_client);
  bool init_ngtcp2(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd, uint64_t ts);
  enum class WriteStop { Done, Quantum, Blocked };
  void write(uint64_t ts);
  WriteStop write_packets(uint64_t ts);
  void send_to_targets(const uint8_t* data, size_t len);
  void send_to(const PathAddr& to, const uint8_t* data, size_t len);
  // Once established: probes the peer's direct addresses and tells the peer ours, every tick.
  void start_path_probing();
  void on_path_tick();
  void send_candidates(std::vector<asio::ip::udp::endpoint> mine);
  void send_probe(const PathAddr& to, uint64_t ts);
  // The id to address relay datagrams to: the key we dialled, the key the peer proved, or the
  // sender of the first packet that came through a relay.
  std::optional<PublicKeyBytes> relay_peer() const;
  void handle_read_error(int rv);
  void fail(ConnectionError why, const ngtcp2_ccerr* to_send);
  void enter_closed_period(uint64_t ts);
  void terminate();
  void finish_established();
  void rearm_timer(uint64_t ts);
  void on_timer();
  void publish_paths();
  void remove_from_send_list(StreamState* s);
  void add_to_send_list(StreamState& s);
  StreamState* stream_of(int64_t id);
  std::shared_ptr<StreamState> make_stream(int64_t id);
  void check_linger();

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  friend struct Callbacks;

  std::shared_ptr<EndpointState> ep_;
  bool is_client_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_sockaddr_union virtual_local_{};
  ngtcp2_sockaddr_union virtual_remote_{};
  ngtcp2_path virtual_path_{};
  Phase phase_ = Phase::Handshaking;
  std::string alpn_;
  PublicKeyBytes expected_key_{};           // the key a dialler pins
  std::optional<EndpointId> remote_id_;     // the verified key of the peer
  std::string tls_failure_;        // why our side refused the peer's key
  std::optional<ConnectionError> failure_;
  PathSet paths_;
  std::optional<PublicKeyBytes> relay_peer_;  // server: who sent the relayed first packet
  PathProber prober_;
  asio::steady_timer path_timer_;
  uint64_t next_candidates_ = 0;  // ngtcp2 time to tell the peer our addresses again anyway
  uint64_t next_candidates_check_ = 0;  // ngtcp2 time to look whether our addresses changed
  std::vector<asio::ip::udp::endpoint> candidates_sent_;
  bool heard_candidates_ = false;
  std::vector<std::vector<uint8_t>> issued_cids_;  // every CID that routes to us
  std::vector<uint8_t> original_dcid_;             // server: the client's first DCID
  std::vector<uint8_t> close_packet_;              // resent while closing
  uint64_t close_sent_count_ = 0;
  uint64_t terminate_at_ = UINT64_MAX;
  // ngtcp2 enforces its handshake time-out only until the client's TLS handshake completes; a
  // dialler whose key the acceptor then refuses would wait for a confirmation that never comes
  // if the refusal is lost. This deadline covers the whole handshaking phase on both sides.
  uint64_t handshake_deadline_ = UINT64_MAX;

  // events recorded by callbacks, handled in process()
  bool handshake_completed_ = false;
  bool handshake_confirmed_ = false;
  bool alpn_ready_ = false;
  bool surfaced_ = false;           // server: handed to the endpoint's accept queue
  bool got_stateless_reset_ = false;
  uint64_t remote_streams_closed_ = 0;
  uint64_t pending_credit_ = 0;    // flow-control credit to return for bytes nobody will read
  bool streams_extended_ = false;
  bool window_freed_ = false;
  std::vector<std::shared_ptr<StreamState>> dirty_streams_;

  std::map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_streams_;
  std::deque<StreamState*> send_list_;
  uint64_t tx_buffered_ = 0;  // bytes queued on all streams and not yet acknowledged
  bool handles_gone_ = false;
  bool lingering_ = false;

  asio::steady_timer timer_;
  uint64_t timer_at_ = UINT64_MAX;
  uint64_t timer_generation_ = 0;
  std::vector<uint8_t> scratch_;

  mutable std::mutex info_mutex_;
  std::optional<ConnectionError> info_close_reason_;
  std::vector<PathInfo> info_paths_;
  std::optional<uint64_t> info_selected_;
  std::optional<PathAddr> info_remote_;

public:
  bool scheduled = false;  // queued on the endpoint's work list
};

}  // namespace kivo::net::detail
