/*
 * Runs one QUIC connection on top of ngtcp2, from creation through the handshake to the closing
 * period. Packets enter through read_packet, where ngtcp2's callbacks mostly set flags and fill
 * stream buffers; the endpoint is then asked to schedule the connection, and process wakes parked
 * operations, returns flow credit, writes packets and arms the timer. ngtcp2 is shown one fixed
 * virtual path while PathSet picks the real relay or direct targets underneath. Endings go through
 * fail, which may enter a closing or draining period, and terminate, which frees everything. State
 * belongs to the endpoint's strand, except the info_ fields, which a mutex guards.
 */
#include "net/detail/connection_state.hpp"

#include <algorithm>
#include <cstring>
#include <random>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "net/detail/endpoint_state.hpp"
#include "net/detail/log.hpp"
#include "net/relay/frames.hpp"

namespace kivo::net::detail {

namespace {

// Set by the decrypt callback: the packet being read authenticated under some key. A path is
// validated only by such a packet, never by one that ngtcp2 read and silently discarded.
thread_local bool t_decrypted = false;

// One generator per thread, seeded once from GnuTLS. It serves ngtcp2's rand callback; connection
// ids and probe values come from gnutls_rnd directly.
std::mt19937_64& prng() {
  thread_local std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    gnutls_rnd(GNUTLS_RND_NONCE, &seed, sizeof(seed));
    return std::mt19937_64(seed);
  }();
  return gen;
}

// Path MTU discovery tries these UDP payload sizes in turn: the Ethernet size first, then the
// sizes of jumbo frames and of loopback, where fewer, larger packets cost much less CPU per byte.
// A probe that is lost costs nothing but the probe.
constexpr uint16_t kPmtudProbes[] = {1452, 8952, 16384};
// Must be at least the largest entry of kPmtudProbes: scratch_ has this size, and a probe is built
// in a buffer no larger than that.
constexpr size_t kMaxUdpPayload = 16384;
// A relay-only endpoint has no direct path whose MTU could be smaller than a relay's, so its
// packets may grow to what one relay frame holds. Every packet costs the relay path a WebSocket
// message on each hop, so four times fewer packets move about twice the data.
constexpr uint16_t kRelayPmtudProbes[] = {1452, 16384, 65000};
constexpr size_t kMaxRelayPayload = 65000;
constexpr size_t kRelayAckThreshold = 4;
// A packet of the largest size must fit one relay datagram, or the biggest size probe could never
// get through.
static_assert(kMaxRelayPayload <= relay_max_datagram_size);
constexpr size_t kMaxReasonBytes = 1024;
// What any direct path is assumed to carry (an Ethernet MTU less the IPv6 and UDP headers).
constexpr size_t kSafeDirectPayload = 1452;

// Precondition: len fits the data array of ngtcp2_cid, since the random bytes are written straight
// into it.
ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, len);
  return cid;
}

std::span<const uint8_t> cid_span(const ngtcp2_cid& cid) { return {cid.data, cid.datalen}; }

// Exceptions must not unwind through ngtcp2's C frames. They are logged and turned into a callback
// failure, which makes the running ngtcp2 call return an error, and its caller then ends the
// connection through fail.
template <class F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    log().error("ngtcp2 callback failed: {}", e.what());
  } catch (...) {
    log().error("ngtcp2 callback failed");
  }
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

}  // namespace

// The last handle may go away on any thread, so the work is posted to the strand. The lambda's own
// reference keeps the state alive until it has run.
ConnectionAnchor::~ConnectionAnchor() {
  if (!conn) return;
  auto c = conn;
  asio::post(c->endpoint().strand, [c] { c->on_handles_gone(); });
}

// ngtcp2's callbacks. Each only records what happened; `process` acts on it after the read.
struct Callbacks {
  // The pointer is the `this` that init_ngtcp2 gave to ngtcp2 as user data.
  static ConnectionState& self(void* ud) { return *static_cast<ConnectionState*>(ud); }

  // make_stream stores the state as ngtcp2's stream user data, which spares the map lookup. The
  // lookup covers calls that carry none, and may itself yield null, so callers check.
  static StreamState* stream(ConnectionState& c, int64_t id, void* sud) {
    if (sud) return static_cast<StreamState*>(sud);
    return c.stream_of(id);
  }

  // Queues a stream for process to retry its operations. The dirty flag keeps it in the list once
  // however many events arrive, and the shared reference keeps it alive even if it closes in the
  // meantime.
  static void mark(ConnectionState& c, StreamState* s) {
    if (!s || s->dirty) return;
    s->dirty = true;
    c.dirty_streams_.push_back(s->shared_from_this());
  }

  static int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                              void* ud, void* sud) {
    return guarded([&] {
      auto& c = self(ud);
      StreamState* s = stream(c, id, sud);
      // Nothing is buffered once we stopped reading or the peer reset the stream, because both
      // clear rx and no one will read it again.
      if (!s || s->stopped_locally || s->reset_received) return 0;
      if (len) s->rx.append(data, len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        s->rx_fin = true;
        log().debug("connection {:x}: stream {} finished by the peer (lost packets carrying it: {})", c.stable_id(), id,
                    ngtcp2_conn_get_stream_loss_count(c.conn_, id));
      }
      // Without a parked reader there is nobody to wake; the bytes stay in rx for the next read.
      if (s->reader) mark(c, s);
      return 0;
    });
  }

  static int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void* sud) {
    return guarded([&] {
      auto& c = self(ud);
      StreamState* s = stream(c, id, sud);
      if (!s) return 0;
      uint64_t freed = s->on_acked(offset, len);
      if (freed) {
        // The subtraction is capped so that the unsigned count stops at zero instead of wrapping
        // to a huge value, which would close the send window for good.
        c.tx_buffered_ -= std::min(freed, c.tx_buffered_);
        c.window_freed_ = true;
      }
      // A parked stop_waiter is retried on acknowledgements too, not just when the stream closes.
      if (s->stop_waiter) mark(c, s);
      return 0;
    });
  }

  static int stream_open(ngtcp2_conn*, int64_t id, void* ud) {
    return guarded([&] {
      auto& c = self(ud);
      // Unidirectional streams get no state here; init_ngtcp2 also grants the peer none.
      if (!ngtcp2_is_bidi_stream(id)) return 0;
      // Streams can arrive out of order; the application takes them in the order the peer
      // opened them whenever it can.
      auto s = c.make_stream(id);
      // Keeps the queue sorted by id. With 0 and 8 waiting, stream 4 goes in front of 8, so
      // accept_bi hands out 0, 4, 8.
      auto at = std::upper_bound(c.incoming_streams_.begin(), c.incoming_streams_.end(), id,
                                 [](int64_t v, const std::shared_ptr<StreamState>& e) { return v < e->id; });
      c.incoming_streams_.insert(at, std::move(s));
      return 0;
    });
  }

  static int stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void* sud) {
    return guarded([&] {
      auto& c = self(ud);
      StreamState* s = stream(c, id, sud);
      if (!s) return 0;
      auto it = c.streams_.find(id);
      // The map may hold the last reference. This one keeps `s` valid through the calls below and
      // past the erase at the end.
      std::shared_ptr<StreamState> keep = it != c.streams_.end() ? it->second : nullptr;
      s->closed = true;
      // A send half that neither completed nor was reset by us can have ended only through the
      // peer's stop. Waiters must learn of that instead of taking the close for a success.
      if (!s->send_complete() && !s->reset_sent && !s->stopped) {
        // Both halves are over but ours never completed: the peer stopped it.
        s->stopped = true;
        s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
      } else if (s->stopped && !s->stop_code) {
        // write_packets may have noticed the stop earlier, when no code was known; the close
        // supplies it. Without an application code it is 0.
        s->stop_code = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
      }
      uint64_t freed = s->drop_tx();
      if (freed) {
        c.tx_buffered_ -= std::min(freed, c.tx_buffered_);
        c.window_freed_ = true;
      }
      // send_list_ holds bare pointers, so the stream must leave it before its last reference can
      // go.
      c.remove_from_send_list(s);
      // Counts closed streams of the peer. process grants that many new ones, which keeps the
      // number open at once near the configured limit.
      if (!ngtcp2_conn_is_local_stream(c.conn_, id)) ++c.remote_streams_closed_;
      mark(c, s);
      if (keep) c.streams_.erase(it);
      return 0;
    });
  }

  static int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
    return guarded([&] {
      auto& c = self(ud);
      StreamState* s = stream(c, id, sud);
      // A repeated reset is ignored, so the first code stands and the unread bytes are credited
      // once.
      if (!s || s->reset_received) return 0;
      s->reset_received = code;
      // Unread bytes will never be read: their credit goes back to the connection.
      c.pending_credit_ += s->rx.size();
      s->rx.clear();
      mark(c, s);
      return 0;
    });
  }

  // Nothing to do here: a stop shows itself later as a write error in write_packets or when the
  // stream closes.
  static int stream_stop_sending(ngtcp2_conn*, int64_t, uint64_t, void*, void*) { return 0; }

  static int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud) {
    return guarded([&] {
      auto& c = self(ud);
      StreamState* s = stream(c, id, sud);
      if (!s) return 0;
      // Flow credit puts a blocked stream back in line. add_to_send_list does nothing if the
      // stream never left the list.
      if (s->flow_blocked) {
        s->flow_blocked = false;
        c.add_to_send_list(*s);
      }
      return 0;
    });
  }

  static int extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
    // This only raises a flag; process then retries the parked open_bi calls. Opening streams from
    // within the callback would re-enter ngtcp2.
    self(ud).streams_extended_ = true;
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    self(ud).handshake_completed_ = true;
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    self(ud).handshake_confirmed_ = true;
    return 0;
  }

  static int recv_rx_key(ngtcp2_conn*, ngtcp2_encryption_level level, void* ud) {
    // A server installs its handshake keys right after reading the ClientHello: the ALPN is
    // settled by then.
    if (level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE) self(ud).alpn_ready_ = true;
    return 0;
  }

  // Takes eight bytes per draw and cuts the last one short: 11 bytes take a full draw and then
  // three bytes of a second.
  static void rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    auto& gen = prng();
    while (len > 0) {
      uint64_t v = gen();
      size_t n = std::min(len, sizeof(v));
      std::memcpy(dest, &v, n);
      dest += n;
      len -= n;
    }
  }

  // Gives ngtcp2 another id by which the peer may address us. It must be registered with the
  // endpoint, or packets sent to it would not find this connection, and is kept in issued_cids_ so
  // that terminate can unregister it.
  static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    return guarded([&] {
      auto& c = self(ud);
      *cid = random_cid(cidlen);
      // The reset token is derived from the endpoint's secret and the id, so it needs no storage
      // of its own.
      if (ngtcp2_crypto_generate_stateless_reset_token(token, c.ep_->reset_secret.data(), c.ep_->reset_secret.size(),
                                                       cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
      c.issued_cids_.emplace_back(cid->data, cid->data + cid->datalen);
      c.ep_->register_cid(cid_span(*cid), c.shared_from_this());
      return 0;
    });
  }

  static int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return guarded([&] {
      auto& c = self(ud);
      std::vector<uint8_t> key(cid->data, cid->data + cid->datalen);
      // Dropped from both places together, so that terminate does not unregister the id a second
      // time.
      std::erase(c.issued_cids_, key);
      c.ep_->unregister_cid(cid_span(*cid));
      return 0;
    });
  }

  static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    // ngtcp2 reports a stateless reset as draining, the same as a normal close by the peer. This
    // flag lets handle_read_error tell them apart.
    self(ud).got_stateless_reset_ = true;
    return 0;
  }

  // Wraps the stock decryption to note success. ngtcp2 passes this callback no user data, which is
  // why the note goes into a thread-local variable rather than the connection.
  static int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                     const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
                     const uint8_t* aad, size_t aadlen) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
    if (rv == 0) t_decrypted = true;
    return rv;
  }

  // The two roles differ only in how the first keys are set up and in the client's handling of a
  // Retry packet; all other callbacks are shared.
  static ngtcp2_callbacks make(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = decrypt;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_rx_key = recv_rx_key;
    cb.rand = rand;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    cb.recv_stateless_reset = recv_stateless_reset;
    return cb;
  }
};

// ---------------------------------------------------------------------------------------------
// Creation

ConnectionState::ConnectionState(EndpointState& ep, bool is_client)
    : ep_(ep.shared_from_this()), is_client_(is_client), path_timer_(ep.strand), timer_(ep.strand) {
  // The TLS side finds its way back to the connection through this reference. Its user data is
  // stored as a PeerKeyCheck pointer and must be cast back through that same type, since a base
  // class may lie at another address than the whole object.
  conn_ref_.get_conn = &ConnectionState::get_conn;
  conn_ref_.user_data = static_cast<PeerKeyCheck*>(this);
  // ngtcp2 gets a made-up address pair that stays the same for the connection's life. Real path
  // changes are therefore invisible to it and trigger none of its own path validation.
  virtual_local_ = ep.next_virtual_address();
  virtual_remote_ = ep.next_virtual_address();
  virtual_path_.local = {&virtual_local_.sa, sizeof(ngtcp2_sockaddr_in6)};
  virtual_path_.remote = {&virtual_remote_.sa, sizeof(ngtcp2_sockaddr_in6)};
  // Large enough for the largest packet of this mode: 65000 bytes for a relay-only endpoint,
  // otherwise 16384.
  scratch_.resize(ep.options.relay_only ? kMaxRelayPayload : kMaxUdpPayload);
}

// Reverses the cast made in the constructor, step by step. The result is null once terminate has
// freed the ngtcp2 connection.
ngtcp2_conn* ConnectionState::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(static_cast<PeerKeyCheck*>(ref->user_data))->conn_;
}

bool ConnectionState::init_ngtcp2(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd,
                                  uint64_t ts) {
  const TransportConfig& t = ep_->options.transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  // ngtcp2 measures from this time, so it must come from the same clock as the timestamps passed
  // later, the one now_ns reads.
  settings.initial_ts = ts;
  // BBR paces to the measured bandwidth and round trip rather than backing off at every loss,
  // which keeps long, lossy paths busy (together with the copies a lossy path gets).
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  if (ep_->options.relay_only) {
    // Each acknowledgement costs a relay message on every hop, and the packets here are up to
    // forty Ethernet packets long: acknowledging every few of them still reports often enough.
    settings.ack_thresh = kRelayAckThreshold;
    settings.max_tx_udp_payload_size = kMaxRelayPayload;
    settings.pmtud_probes = kRelayPmtudProbes;
    settings.pmtud_probeslen = std::size(kRelayPmtudProbes);
  } else {
    settings.max_tx_udp_payload_size = kMaxUdpPayload;
    settings.pmtud_probes = kPmtudProbes;
    settings.pmtud_probeslen = std::size(kPmtudProbes);
  }
  settings.handshake_timeout = static_cast<uint64_t>(t.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // Our own deadline spans the whole Handshaking phase, which on a client lasts until the
  // handshake is confirmed. The units match: 10 000 ms become 10 000 000 000 ns.
  handshake_deadline_ = ts + settings.handshake_timeout;
  settings.rand_ctx.native_handle = nullptr;
  // A header is given only on the server side; it is the client's first packet, whose token ngtcp2
  // needs.
  if (hd) {
    settings.token = hd->token;
    settings.tokenlen = hd->tokenlen;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  // With no window and no stream count for unidirectional streams, the peer cannot open any.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = t.receive_window;
  params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = static_cast<uint64_t>(t.max_idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Paths change below QUIC; QUIC's own migration stays off.
  params.disable_active_migration = 1;
  if (hd) {
    // QUIC has the server echo the destination id of the client's first packet; the client checks
    // it and drops the handshake on a mismatch.
    params.original_dcid = hd->dcid;
    params.original_dcid_present = 1;
  }

  ngtcp2_callbacks callbacks = Callbacks::make(is_client_);
  int rv = is_client_ ? ngtcp2_conn_client_new(&conn_, &dcid, &scid, &virtual_path_, NGTCP2_PROTO_VER_V1, &callbacks,
                                               &settings, &params, nullptr, this)
                      : ngtcp2_conn_server_new(&conn_, &dcid, &scid, &virtual_path_, hd->version, &callbacks, &settings,
                                               &params, nullptr, this);
  if (rv != 0) {
    // Reset so that the destructor does not free a connection that was never made.
    conn_ = nullptr;
    return false;
  }
  if (t.keep_alive_interval)
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<uint64_t>(t.keep_alive_interval->count()) *
                                                  NGTCP2_MILLISECONDS);
  // The first id did not come through get_new_connection_id, so it is recorded here for terminate
  // to unregister.
  issued_cids_.emplace_back(scid.data, scid.data + scid.datalen);
  return true;
}

// Builds the dialling side. The id is registered and the handshake counted only after the last
// step that can fail, so an early return leaves nothing behind in the endpoint and the destructor
// frees the rest.
Result<std::shared_ptr<ConnectionState>, ConnectionError> ConnectionState::client(
    EndpointState& ep, const EndpointId& peer, const std::vector<PathAddr>& candidates, const std::string& alpn) {
  std::shared_ptr<ConnectionState> c(new ConnectionState(ep, true));
  // check_peer_key compares the key the server presents with this one, and relay_peer uses it to
  // address relay messages from the start.
  c->expected_key_ = peer.as_bytes();
  c->alpn_ = alpn;
  for (const auto& a : candidates) c->paths_.add_candidate(a);
  ngtcp2_cid dcid = random_cid(kCidLen), scid = random_cid(kCidLen);
  if (!c->init_ngtcp2(dcid, scid, nullptr, now_ns()))
    return std::unexpected(ConnectionError::transport(0, "cannot create the QUIC connection", false));
  auto session = ep.tls->client_session(&c->conn_ref_, alpn, !ep.options.dial_without_key);
  if (!session) return std::unexpected(ConnectionError::transport(0, session.error().message(), false));
  c->session_ = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  ep.register_cid(cid_span(scid), c);
  ++ep.handshaking;
  c->publish_paths();
  return c;
}

// Builds the accepting side from a client's first packet; null means that it could not be set up.
// As in client, registration comes after the steps that can fail.
std::shared_ptr<ConnectionState> ConnectionState::server(EndpointState& ep, const ngtcp2_pkt_hd& hd,
                                                         const PathAddr& from, const PublicKeyBytes* relay_from,
                                                         uint64_t ts) {
  std::shared_ptr<ConnectionState> c(new ConnectionState(ep, false));
  c->paths_.add_candidate(from);
  // The client has proved no key yet, so until it does the relay's word is the way to address
  // answers to it.
  if (relay_from) c->relay_peer_ = *relay_from;
  ngtcp2_cid scid = random_cid(kCidLen);
  // The client's source id becomes the destination of our packets.
  if (!c->init_ngtcp2(hd.scid, scid, &hd, ts)) return nullptr;
  auto session = ep.tls->server_session(&c->conn_ref_);
  if (!session) {
    log().warn("cannot accept a connection: {}", session.error().message());
    return nullptr;
  }
  c->session_ = *session;
  ngtcp2_conn_set_tls_native_handle(c->conn_, c->session_);
  ep.register_cid(cid_span(scid), c);
  // Until the client has heard from us it keeps using the destination id it picked.
  c->original_dcid_.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  ep.register_cid(c->original_dcid_, c);
  ++ep.handshaking;
  c->publish_paths();
  return c;
}

// After terminate both pointers are null and this does nothing. It matters for a connection
// dropped while it was still being set up.
ConnectionState::~ConnectionState() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Decides whether the key from the TLS handshake is acceptable. A client takes only the key it
// dialled; a server takes any valid one and learns from it who the peer is. On refusal the text in
// tls_failure_ becomes the reason that handle_read_error reports for the crypto error.
bool ConnectionState::check_peer_key(const std::optional<PublicKeyBytes>& key) {
  if (!key) {
    tls_failure_ = is_client_ ? "the remote endpoint presented no Ed25519 key"
                              : "the dialling endpoint presented no Ed25519 key";
    return false;
  }
  if (is_client_ && *key != expected_key_) {
    tls_failure_ = "the remote endpoint's key is not the one that was dialled";
    return false;
  }
  auto id = EndpointId::from_bytes(*key);
  if (!id) {
    tls_failure_ = "the peer's key is not a valid Ed25519 point";
    return false;
  }
  remote_id_ = *id;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

void ConnectionState::read_packet(const PathAddr& from, std::span<const uint8_t> packet, uint64_t ts,
                                  const PublicKeyBytes* relay_from) {
  // Failing or terminating below can drop the endpoint's reference; this one keeps the object
  // alive to the end of the call.
  auto self = shared_from_this();
  if (phase_ == Phase::Closed || !conn_) return;
  if (relay_from) {
    // The relay vouches for who sent it; a packet that another endpoint of the relay aimed at
    // our connection id is not the peer's, whatever it holds.
    auto peer = relay_peer();
    // While the peer is still unknown the packet goes through; its sender is remembered below once
    // it has decrypted.
    if (peer && *peer != *relay_from) return;
  }
  // In the draining period QUIC forbids sending anything, so packets are ignored.
  if (phase_ == Phase::Draining) return;
  if (phase_ == Phase::Closing) {
    // The peer has not seen our close yet; repeat it, less and less often.
    ++close_sent_count_;
    // True when the count is a power of two: 8 & 7 is 0 and sends, 6 & 5 is 4 and does not. The
    // close thus goes out on the 1st, 2nd, 4th and 8th packet, and two endpoints cannot keep each
    // other busy with closes.
    if (!close_packet_.empty() && (close_sent_count_ & (close_sent_count_ - 1)) == 0) send_to_targets(close_packet_.data(), close_packet_.size());
    return;
  }
  // Cleared before the read, since the flag may still be set from a packet of another connection
  // on this thread.
  t_decrypted = false;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &virtual_path_, &pi, packet.data(), packet.size(), ts);
  if (t_decrypted) {
    // Only a packet that decrypted may fix the relay peer; otherwise anyone could claim the
    // connection with a junk packet.
    if (relay_from && !relay_peer_) relay_peer_ = *relay_from;
    auto before = paths_.selected();
    if (paths_.on_authenticated(from, from_ns(ts))) {
      if (before && paths_.selected() != before) log().debug("connection {:x}: path now {}", stable_id(), to_string(from));
      publish_paths();
    }
  }
  // Every packet counts, the copies that ngtcp2 drops unread too: the peer's count of what it
  // sent includes them.
  if (auto* t = paths_.traffic(from)) ++t->received;
  // The paths are updated first, so a close that the handler sends goes to the targets as this
  // packet left them.
  if (rv != 0) handle_read_error(rv);
  ep_->schedule(*this);
}

// Turns ngtcp2's read errors into the reason the application sees, and decides whether the peer is
// told. A null second argument to fail means that no close packet is sent.
void ConnectionState::handle_read_error(int rv) {
  switch (rv) {
    // The peer closed first, so nothing is sent back; its own code and reason are passed on.
    case NGTCP2_ERR_DRAINING: {
      if (got_stateless_reset_) {
        fail(ConnectionError(ConnectionError::Kind::Reset), nullptr);
        break;
      }
      const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
      // The reason is a pointer with a length and no terminator, and the pointer may be null, in
      // which case the length is taken as 0.
      std::string reason(reinterpret_cast<const char*>(e->reason), e->reason ? e->reasonlen : 0);
      ConnectionError why = e->type == NGTCP2_CCERR_TYPE_APPLICATION
                                ? ConnectionError::application_closed(e->error_code, std::move(reason))
                            : e->type == NGTCP2_CCERR_TYPE_IDLE_CLOSE ? ConnectionError(ConnectionError::Kind::TimedOut)
                                                                      : ConnectionError::transport(e->error_code, std::move(reason), true);
      fail(std::move(why), nullptr);
      break;
    }
    case NGTCP2_ERR_CLOSING:
      break;
    // There is nothing to drain here, so the connection is freed at once instead of waiting out
    // the probe time-outs.
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      fail(ConnectionError::transport(0, "the connection attempt was dropped", false), nullptr);
      terminate();
      break;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      if (alert == 0) alert = 80;  // internal_error
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
      // QUIC carries TLS alerts as 0x100 plus the alert: alert 42 is reported as 0x12a, and the
      // fallback 80 as 0x150.
      fail(ConnectionError::transport(0x100u + alert, tls_failure_, false), &ccerr);
      break;
    }
    default: {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      // ngtcp2 maps its library error to a QUIC transport code, and that one code is both sent to
      // the peer and reported locally.
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      fail(ConnectionError::transport(ccerr.error_code, ngtcp2_strerror(rv), false), &ccerr);
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Processing after I/O

void ConnectionState::process(uint64_t ts) {
  // The order below matters: first the state that callbacks recorded, then the waiters that depend
  // on it, then the linger check, and last the write, so that data queued by a woken operation
  // leaves in the same pass.
  auto self = shared_from_this();
  if (phase_ == Phase::Handshaking && conn_ && !failure_) {
    if (!is_client_ && alpn_ready_ && !surfaced_) {
      // Marks the connection as surfaced so that later passes do not offer it to the application
      // again. The ALPN is set before the hand-over because the receiver may ask for it straight
      // away.
      surfaced_ = true;
      alpn_ = selected_alpn(session_);
      ep_->surface_incoming(self);
    }
    // A client's handshake completes before the server has checked the client's key, so the client
    // waits for the confirmation. A server has seen everything it needs at completion.
    if ((is_client_ && handshake_confirmed_) || (!is_client_ && handshake_completed_)) finish_established();
  }
  if (conn_ && !failure_) {
    // Credit gathered during the callbacks is handed to ngtcp2 here in one go, and the counters
    // are cleared so that it is not granted twice.
    if (remote_streams_closed_) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, remote_streams_closed_);
      remote_streams_closed_ = 0;
    }
    if (pending_credit_) {
      ngtcp2_conn_extend_max_offset(conn_, pending_credit_);
      pending_credit_ = 0;
    }
  }
  // On failure the waiters are retried as well: their attempt then finds the failure and finishes
  // with it.
  if (!incoming_streams_.empty() || failure_) retry_all(accept_waiters);
  if (streams_extended_ || failure_) {
    streams_extended_ = false;
    retry_all(open_waiters);
  }
  if (!dirty_streams_.empty()) {
    // The list is moved out first because a retried operation may mark streams again. Clearing the
    // flag before the retry lets such a mark queue the stream for the next pass.
    auto dirty = std::move(dirty_streams_);
    dirty_streams_.clear();
    for (auto& s : dirty) {
      s->dirty = false;
      s->retry_ops();
    }
  }
  if (window_freed_) {
    window_freed_ = false;
    // Moved out for the same reason: an operation that still finds no room may park itself in this
    // list again during the loop. Entries are weak, so streams that are gone are skipped.
    auto waiting = std::move(window_waiters);
    window_waiters.clear();
    for (auto& w : waiting)
      if (auto s = w.lock()) s->retry_ops();
  }
  // Comes after the retries, since they may have queued data that still has to be delivered.
  check_linger();
  if (phase_ == Phase::Closed) return;
  write(ts);
  rearm_timer(ts);
}

// Entered from process once this side's condition for a finished handshake holds. The phase must
// change before the waiters are retried, because Incoming::handshake succeeds only on seeing
// Established.
void ConnectionState::finish_established() {
  phase_ = Phase::Established;
  if (ep_->handshaking > 0) --ep_->handshaking;
  if (!is_client_) {
    auto selected = selected_alpn(session_);
    if (!selected.empty()) alpn_ = selected;
  }
  // The client has heard from us by now and uses an id we issued, so the one it made up can go.
  if (!original_dcid_.empty()) {
    ep_->unregister_cid(original_dcid_);
    original_dcid_.clear();
  }
  log().debug("connection {:x} established with {} ({}, alpn {})", stable_id(), *remote_id_,
              is_client_ ? "dialled" : "accepted", alpn_);
  retry_all(handshake_waiters);
  start_path_probing();
}

void ConnectionState::schedule() { ep_->schedule(*this); }

// ---------------------------------------------------------------------------------------------
// Writing

void ConnectionState::write(uint64_t ts) {
  // After the end the one thing sent is the stored close packet, which read_packet repeats.
  if (!conn_ || phase_ == Phase::Closing || phase_ == Phase::Draining || phase_ == Phase::Closed) return;
  // A round ends at the send quantum. While pacing lets the next round go at once, go on here
  // rather than through the timer (a timer round trip per 64 KiB costs a fifth of the
  // throughput on loopback), but only for a bounded number of rounds so that reading, and so
  // acknowledgements, are not starved.
  constexpr int kMaxRounds = 16;
  for (int round = 0;; ++round) {
    WriteStop stop = write_packets(ts);
    // Tells ngtcp2 that a burst went out, from which it works out when pacing allows the next. The
    // expiry read below takes that into account, so this call must come first.
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    ep_->flush_sockets();
    // The socket accepts no more. The endpoint is asked to call again when it is writable, rather
    // than retrying in a loop.
    if (stop == WriteStop::Blocked) {
      ep_->want_write(*this);
      return;
    }
    if (stop == WriteStop::Done || !conn_ || phase_ != Phase::Established) return;
    ts = now_ns();
    if (ngtcp2_conn_get_expiry(conn_) > ts) return;  // paced: the timer continues
    // At 64 KiB per round, 16 rounds are 1 MiB; after that the connection queues itself again and
    // others get their turn.
    if (round + 1 == kMaxRounds) {
      ep_->schedule(*this);
      return;
    }
  }
}

// Writes packets until ngtcp2 has nothing more or the send quantum is used up.
ConnectionState::WriteStop ConnectionState::write_packets(uint64_t ts) {
  auto targets = paths_.targets();
  if (targets.empty()) return WriteStop::Done;
  UdpSocket* direct = nullptr;
  PathSet::Traffic* traffic = nullptr;
  // With exactly one direct target, packets are built right in the socket's buffer. In other cases
  // a packet is built in scratch_ and then sent to each target.
  if (targets.size() == 1 && targets[0].is_ip()) {
    direct = ep_->socket_for(targets[0].ip);
    if (!direct) return WriteStop::Done;
    traffic = paths_.traffic(targets[0]);
  }
  // A path that loses many packets gets each one more than once (see LossMeter).
  const int copies = traffic ? traffic->loss.copies() : 1;
  // Room for the largest packet we ever send: ngtcp2 sizes ordinary packets to the path's
  // current MTU itself, and needs the room for path MTU probes.
  size_t max_payload = std::min(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), scratch_.size());
  // At least one full packet, so that a tiny quantum cannot hold up progress. It is tested after a
  // packet is sent, so a round may overshoot it by less than one packet.
  size_t quantum = std::max(ngtcp2_conn_get_send_quantum(conn_), max_payload);
  size_t sent = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::array<ngtcp2_vec, 64> vecs;

  for (;;) {
    uint8_t* buf = direct ? direct->prepare(targets[0].ip, max_payload) : scratch_.data();
    if (!buf) return WriteStop::Blocked;
    ngtcp2_ssize nwrite = 0;
    size_t index = 0;
    // This inner loop fills a single packet, taking data from as many streams as fit.
    for (;;) {
      StreamState* s = nullptr;
      while (index < send_list_.size()) {
        s = send_list_[index];
        if (s->has_unsent()) break;
        s = nullptr;
        ++index;
      }
      // With no stream left to serve, id -1 still lets ngtcp2 send acknowledgements and other
      // control frames, or finish a packet begun with stream data.
      int64_t sid = -1;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      size_t nvec = 0;
      uint64_t total = 0;
      if (s) {
        sid = s->id;
        nvec = s->fill_vecs(vecs.data(), vecs.size(), max_payload, total);
        // Asks ngtcp2 to leave the packet open while it has room, so that small pieces of several
        // streams can share it.
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        bool all_in_vecs = s->tx_written + total == s->tx_queued;  // only then may the FIN go along
        // With 100 bytes written and 50 in the vectors, the FIN goes along if 150 are queued; if
        // 200 are, it would cut off the last 50.
        if (s->fin_requested && all_in_vecs) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, max_payload, &ndatalen, flags, sid, vecs.data(),
                                         nvec, ts);
      // ndatalen stays -1 when no stream data was taken, while 0 is a valid result for a FIN
      // without data.
      if (s && ndatalen >= 0) {
        s->advance_written(static_cast<uint64_t>(ndatalen));
        // When only part of the data fits, ngtcp2 leaves the FIN out, so it counts as sent only if
        // all bytes were taken.
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == total) s->fin_sent = true;
      }
      // The packet is still open inside ngtcp2, so the loop must go on with the same buffer until
      // a call completes it, at the latest the one with id -1.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        // Room left in the packet: more from this stream if it has more, else the next stream.
        if (!(s && ndatalen > 0 && s->has_unsent())) ++index;
        continue;
      }
      // This stream's own flow window is full, but others may still have room.
      // extend_max_stream_data clears the flag when the peer grants more.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->flow_blocked = true;
        ++index;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer stopped the stream; its code comes with the stream's close.
        if (!s->reset_sent && !s->stopped) {
          s->stopped = true;
          // The bytes will never be acknowledged, so their share of the send window is released
          // now for writers on other streams.
          uint64_t freed = s->release_window();
          tx_buffered_ -= std::min(freed, tx_buffered_);
          window_freed_ = true;
          Callbacks::mark(*this, s);
          ep_->schedule(*this);
        }
        ++index;
        continue;
      }
      break;
    }
    if (nwrite < 0) {
      // Ends the prepare above without sending anything.
      if (direct) direct->commit(0);
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, static_cast<int>(nwrite), nullptr, 0);
      fail(ConnectionError::transport(ccerr.error_code, ngtcp2_strerror(static_cast<int>(nwrite)), false), &ccerr);
      return WriteStop::Done;
    }
    // Streams that have nothing more to send leave the list; the one just served goes last.
    std::erase_if(send_list_, [](StreamState* s) {
      // A flow-blocked stream stays listed unless its send side is over, for it has data waiting
      // for credit.
      bool keep = s->has_unsent() || (s->flow_blocked && !s->send_terminated());
      if (!keep) s->in_send_list = false;
      return !keep;
    });
    // Nothing to send, or congestion control holds it back. An acknowledgement or the timer brings
    // the connection here again.
    if (nwrite == 0) {
      if (direct) direct->commit(0);
      return WriteStop::Done;
    }
    if (direct) {
      const auto len = static_cast<size_t>(nwrite);
      if (copies > 1) std::memcpy(scratch_.data(), buf, len);  // commit may move the packet
      direct->commit(len);
      int sent_copies = 1;
      // Counts just the copies that the socket took, because the loss estimate compares this
      // number with what the peer says it received.
      for (int i = 1; i < copies; ++i) sent_copies += direct->send_copy(targets[0].ip, {scratch_.data(), len}) ? 1 : 0;
      if (traffic) traffic->sent += sent_copies;
    } else {
      send_to_targets(buf, static_cast<size_t>(nwrite));
    }
    sent += static_cast<size_t>(nwrite);
    // Streams take turns packet by packet: A, B, C becomes B, C, A.
    if (send_list_.size() > 1) std::rotate(send_list_.begin(), send_list_.begin() + 1, send_list_.end());
    if (sent >= quantum) return WriteStop::Quantum;
  }
}

// The same packet may go out on several paths. ngtcp2 on the other side discards the duplicates by
// packet number.
void ConnectionState::send_to_targets(const uint8_t* data, size_t len) {
  for (const auto& t : paths_.targets()) send_to(t, data, len);
  ep_->flush_sockets();
}

void ConnectionState::send_to(const PathAddr& to, const uint8_t* data, size_t len) {
  if (to.is_ip()) {
    UdpSocket* sock = ep_->socket_for(to.ip);
    if (sock && sock->send_copy(to.ip, {data, len}))
      if (auto* t = paths_.traffic(to)) ++t->sent;
    return;
  }
  // ngtcp2 sees one path and keeps the packet size it found for it. A relay carries far larger
  // packets than a direct path through the internet does, so an endpoint that may move to a
  // direct path lets no size probe beyond what such a path is sure to carry cross the relay: a
  // lost probe only tells ngtcp2 that the size does not fit. Packets up to the size already
  // found (on a direct path, before falling back) still go.
  if (!ep_->options.relay_only && len > kSafeDirectPayload && conn_ &&
      len > ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_))
    return;
  // Without a known peer the relay has no one to deliver to, and the packet is dropped like any
  // lost one.
  if (auto peer = relay_peer()) ep_->relay_send(to.relay_url, *peer, {data, len});
}

void ConnectionState::start_path_probing() {
  // Relay-only endpoints never send to a direct address; a connection without a relay path is
  // direct already.
  if (ep_->options.relay_only || !paths_.relay_path()) return;
  on_path_tick();
}

// Looks after the paths every 250 ms and arms itself again at the end, so an early return for a
// connection that is no longer established also ends the chain. While no direct path is in use,
// our own addresses are compared once a second and repeated at least every ten.
void ConnectionState::on_path_tick() {
  constexpr auto kTick = std::chrono::milliseconds(250);
  constexpr uint64_t kCandidatesInterval = 10'000 * NGTCP2_MILLISECONDS;
  constexpr uint64_t kCandidatesCheck = 1000 * NGTCP2_MILLISECONDS;
  if (phase_ != Phase::Established || !conn_) return;
  auto self = shared_from_this();
  uint64_t ts = now_ns();
  auto now = from_ns(ts);
  // The selected direct path has gone quiet. Probing starts over, and scheduling the connection
  // lets waiting data go out on the new selection.
  if (paths_.check_selected(now)) {
    log().debug("connection {:x}: direct path silent, back to the relay", stable_id());
    prober_.restart_all();
    publish_paths();
    ep_->schedule(*this);
  }
  const PathAddr* selected = paths_.selected_addr();
  bool on_direct = selected && selected->is_ip();
  // The peer hears our addresses again whenever they change (the home relay may tell us our
  // public address only after the connection started) and now and then anyway, since the
  // relay may drop a message.
  if (!on_direct && ts >= next_candidates_check_) {
    next_candidates_check_ = ts + kCandidatesCheck;
    auto mine = ep_->own_candidates();
    // Sent when ten seconds have passed or the list differs from the last one, so a new public
    // address reaches the peer within about a second.
    if (ts >= next_candidates_ || mine != candidates_sent_) {
      next_candidates_ = ts + kCandidatesInterval;
      send_candidates(std::move(mine));
    }
  }
  for (const auto& to : prober_.due(paths_.direct_paths(), selected, now)) send_probe(to, ts);
  ep_->flush_sockets();
  path_timer_.expires_after(kTick);
  // Holds a weak pointer, so a waiting timer does not keep the connection alive. terminate cancels
  // the timer, which arrives here as an error and stops the ticks.
  path_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->on_path_tick();
  });
}

void ConnectionState::send_candidates(std::vector<asio::ip::udp::endpoint> mine) {
  const PathAddr* relay = paths_.relay_path();
  auto peer = relay_peer();
  // Remembered for on_path_tick, which compares the next list with this one.
  candidates_sent_ = mine;
  if (!relay || !peer || mine.empty()) return;
  PathMessage m;
  m.type = PathMessageType::Candidates;
  m.candidates = std::move(mine);
  auto bytes = seal_path_message(m, ep_->key, *peer);
  log().debug("connection {:x}: telling the peer {} addresses through {}", stable_id(), m.candidates.size(), relay->relay_url);
  ep_->relay_send(relay->relay_url, *peer, bytes);
}

void ConnectionState::send_probe(const PathAddr& to, uint64_t ts) {
  auto peer = relay_peer();
  UdpSocket* sock = ep_->socket_for(to.ip);
  if (!peer || !sock) return;
  PathMessage m;
  m.type = PathMessageType::Ping;
  // A fresh random value per probe lets the answer be matched to this very probe and address.
  gnutls_rnd(GNUTLS_RND_NONCE, m.probe.data(), m.probe.size());
  // ngtcp2 sizes packets for the one path it knows, and over a relay its path MTU discovery
  // finds large packets fine. A direct path must prove it carries packets of that size before
  // we move to it, or every full-size packet would vanish after the move.
  size_t size = std::max(kSafeDirectPayload, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  auto bytes = seal_path_message(m, ep_->key, *peer, size);
  // The number of packets sent so far is stored with the probe. Set against the received count in
  // the answer, it gives the loss on this path.
  prober_.sent(to, m.probe, from_ns(ts), ep_->traffic_with(*peer, to).sent);
  log().trace("connection {:x}: probing {} ({} bytes)", stable_id(), to_string(to), bytes.size());
  sock->send_copy(to.ip, bytes);
}

// A probe arriving from an address hints that the address may work, so it becomes a candidate. It
// is not used for data on that ground alone: an answer to one of our own probes must prove it
// first.
void ConnectionState::on_peer_probe(const PathAddr& from) {
  if (phase_ != Phase::Established || ep_->options.relay_only || !paths_.relay_path()) return;
  if (paths_.add_candidate(from)) prober_.restart(from);
}

void ConnectionState::on_path_message(const PathMessage& message, const PathAddr& from) {
  if (phase_ != Phase::Established || ep_->options.relay_only) return;
  auto self = shared_from_this();
  uint64_t ts = now_ns();
  if (message.type == PathMessageType::Candidates) {
    log().debug("connection {:x}: the peer has {} addresses", stable_id(), message.candidates.size());
    for (const auto& a : message.candidates) {
      // Skips addresses that cannot be a peer: port 0, unspecified or multicast ones, and those
      // for which this endpoint has no socket.
      if (a.port() == 0 || !ep_->socket_for(a) || a.address().is_unspecified() || a.address().is_multicast()) continue;
      auto addr = PathAddr::direct(a);
      if (paths_.add_candidate(addr)) prober_.restart(addr);
    }
    // Ours may have reached the peer before its end of the connection was ready for them.
    if (!heard_candidates_) {
      heard_candidates_ = true;
      send_candidates(ep_->own_candidates());
    }
    return;
  }
  if (message.type != PathMessageType::Pong || !from.is_ip()) return;
  // An answer counts only if it matches a probe we sent, judged by its value and the address it
  // came from.
  auto answer = prober_.answered(message.probe, from, from_ns(ts));
  log().trace("connection {:x}: answer from {} {}", stable_id(), to_string(from), answer ? "counts" : "does not count");
  if (!answer) return;
  // Updates the loss estimate, which sets how many copies of each packet write_packets sends on
  // this path.
  if (auto* t = paths_.traffic(from); t && message.received) {
    int copies = t->loss.copies();
    t->loss.report(answer->packets_sent, *message.received);
    if (t->loss.copies() != copies)
      log().debug("connection {:x}: {} loses {:.1f} % of packets, sending each {} time(s)", stable_id(), to_string(from),
                  t->loss.loss() * 100, t->loss.copies());
  }
  auto before = paths_.selected();
  // This is where a direct path becomes usable: on_proven says whether anything changed, and
  // waiting data is then sent over the new selection.
  if (paths_.on_proven(from, from_ns(ts))) {
    if (paths_.selected() != before)
      log().debug("connection {:x}: path now {} (round trip {} ms)", stable_id(), to_string(from),
                  std::chrono::duration_cast<std::chrono::milliseconds>(from_ns(ts) - answer->sent_at).count());
    publish_paths();
    ep_->schedule(*this);
  }
}

// Best knowledge first: the dialled key on a client, then the key proved in the handshake, then
// the relay's word. It is empty on a server that was reached directly and has not checked the key
// yet.
std::optional<PublicKeyBytes> ConnectionState::relay_peer() const {
  if (is_client_) return expected_key_;
  if (remote_id_) return remote_id_->as_bytes();
  return relay_peer_;
}

// The list holds bare pointers, which streams_ keeps valid. The flag prevents double entries and
// must change together with the list.
void ConnectionState::add_to_send_list(StreamState& s) {
  if (s.in_send_list) return;
  s.in_send_list = true;
  send_list_.push_back(&s);
}

void ConnectionState::remove_from_send_list(StreamState* s) {
  if (!s->in_send_list) return;
  s->in_send_list = false;
  std::erase(send_list_, s);
}

// ---------------------------------------------------------------------------------------------
// Timer

void ConnectionState::rearm_timer(uint64_t ts) {
  // UINT64_MAX stands for no deadline. In the closing and draining periods our own end time
  // replaces ngtcp2's.
  uint64_t expiry = UINT64_MAX;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) expiry = terminate_at_;
  else if (conn_ && phase_ != Phase::Closed) expiry = ngtcp2_conn_get_expiry(conn_);
  // Held separately because on the client the phase goes on after ngtcp2's part of the handshake
  // is complete.
  if (phase_ == Phase::Handshaking) expiry = std::min(expiry, handshake_deadline_);
  if (expiry == UINT64_MAX || expiry >= timer_at_) return;  // a wait that fires no later is pending
  timer_at_ = expiry;
  // Makes earlier waits stale. One whose handler is already queued can no longer be cancelled, so
  // it runs, sees another generation and returns. That is also why the error code can be ignored.
  uint64_t gen = ++timer_generation_;
  timer_.expires_at(from_ns(expiry));
  timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self || gen != self->timer_generation_) return;
    // Says that no wait is pending any more; otherwise rearm_timer would take the old time for one
    // that still fires.
    self->timer_at_ = UINT64_MAX;
    self->on_timer();
  });
}

// Acts on whatever is due. Since rearm_timer keeps an earlier wait when the deadline moves back,
// it may wake too soon: set for 100 and moved to 150, it fires at 100, finds nothing expired and
// is armed for 150.
void ConnectionState::on_timer() {
  auto self = shared_from_this();
  uint64_t ts = now_ns();
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (ts >= terminate_at_) terminate();
    else rearm_timer(ts);
    return;
  }
  if (!conn_) return;
  if (phase_ == Phase::Handshaking && ts >= handshake_deadline_) {
    // The peer gets no close packet, and the state is freed at once.
    fail(ConnectionError(ConnectionError::Kind::TimedOut, 0,
                         is_client_ ? "the handshake was not confirmed in time; the remote endpoint may have refused us"
                                    : "the handshake did not finish in time"),
         nullptr);
    terminate();
    return;
  }
  if (ts >= ngtcp2_conn_get_expiry(conn_)) {
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    // QUIC ends an idle connection silently, so no close is sent and no draining period follows.
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      fail(ConnectionError(ConnectionError::Kind::TimedOut), nullptr);
      terminate();
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      fail(ConnectionError(ConnectionError::Kind::TimedOut, 0, "no handshake"), nullptr);
      terminate();
      return;
    }
    if (rv != 0) {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      fail(ConnectionError::transport(ccerr.error_code, ngtcp2_strerror(rv), false), &ccerr);
      return;
    }
  }
  // Handling the expiry may have made probes or retransmissions due; process writes them and arms
  // the timer again.
  process(ts);
}

// ---------------------------------------------------------------------------------------------
// Ending

std::optional<ConnectionError> ConnectionState::failure() const { return failure_; }

void ConnectionState::close_local(uint64_t code, std::string reason) {
  if (failure_ || phase_ == Phase::Closed) return;
  // Limits the text so that it has a chance to fit the one packet that carries the close.
  if (reason.size() > kMaxReasonBytes) reason.resize(kMaxReasonBytes);
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  // The error struct only points at the reason's bytes, so `reason` must stay unchanged until fail
  // has written the packet.
  ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  fail(ConnectionError::locally_closed(code, reason), &ccerr);
}

// Ends the connection without a closing period: one close packet is tried, then everything is
// freed. A connection that has already failed keeps its first reason.
void ConnectionState::abandon(const ConnectionError& why) {
  auto self = shared_from_this();
  if (!failure_ && conn_ && phase_ != Phase::Closed) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, 0, nullptr, 0);
    fail(why, &ccerr);
  }
  terminate();
}

// The one way a live connection ends: records why, tells the peer when `to_send` is given,
// fails every parked operation, and enters the closing or draining period.
void ConnectionState::fail(ConnectionError why, const ngtcp2_ccerr* to_send) {
  // The first reason wins; later failures change nothing.
  if (failure_) return;
  auto self = shared_from_this();
  if (conn_ && log().should_log(spdlog::level::debug)) {
    ngtcp2_conn_info info{};
    ngtcp2_conn_get_conn_info(conn_, &info);
    log().debug("connection {:x} ended: {} (srtt {} us, min rtt {} us, cwnd {}, udp payload {})", stable_id(),
                why.message(), info.smoothed_rtt / 1000, info.min_rtt / 1000, info.cwnd,
                ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  } else {
    log().debug("connection {:x} ended: {}", stable_id(), why.message());
  }
  failure_ = why;
  {
    std::lock_guard lock(info_mutex_);
    // Connection::close may have published its reason already. Keeping that one means
    // close_reason() does not change after it has first answered.
    if (!info_close_reason_) info_close_reason_ = why;
  }
  uint64_t ts = now_ns();
  bool sent_close = false;
  // Once ngtcp2 has seen or sent a close itself, no further close packet may be made.
  if (to_send && conn_ && !ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    std::vector<uint8_t> buf(scratch_.size());
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), to_send, ts);
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      // Kept because read_packet repeats these same bytes to a peer that goes on sending.
      close_packet_ = std::move(buf);
      send_to_targets(close_packet_.data(), close_packet_.size());
      sent_close = true;
    }
  }
  // Leaves the count of unfinished handshakes here, since finish_established will not run any
  // more.
  if (phase_ == Phase::Handshaking && ep_->handshaking > 0) --ep_->handshaking;
  // Closing repeats the close when packets arrive, while Draining stays silent. Without a packet
  // to repeat, only the latter is possible.
  phase_ = sent_close ? Phase::Closing : Phase::Draining;
  // Answer or ignore the peer's packets for three probe time-outs, then forget the connection.
  uint64_t pto = conn_ ? ngtcp2_conn_get_pto(conn_) : 0;
  // With a probe time-out of 100 ms the state lives another 300 ms. With no ngtcp2 connection it
  // is due immediately.
  terminate_at_ = ts + 3 * pto;
  for (auto& [id, s] : streams_) {
    s->lost = why;
    s->retry_ops();
  }
  // A stream that closed before it was accepted is no longer in streams_, so the queue needs its
  // own pass.
  for (auto& s : incoming_streams_) s->lost = why;
  // failure_ is set by now, so each retried attempt finds it and completes instead of parking
  // again.
  retry_all(accept_waiters);
  retry_all(open_waiters);
  retry_all(handshake_waiters);
  retry_all(closed_waiters);
  auto waiting = std::move(window_waiters);
  window_waiters.clear();
  for (auto& w : waiting)
    if (auto s = w.lock()) s->retry_ops();
  // Forgets the pending wait, so that a fresh one for terminate_at_ replaces it.
  timer_at_ = UINT64_MAX;
  rearm_timer(ts);
}

// Final step of every ending; a second call does nothing. Afterwards the ngtcp2 and TLS objects
// are gone, the ids no longer lead here and the endpoint has forgotten the connection.
void ConnectionState::terminate() {
  if (phase_ == Phase::Closed) return;
  auto self = shared_from_this();
  if (!failure_) failure_ = ConnectionError::locally_closed(0, {});
  phase_ = Phase::Closed;
  // Stops a timer handler that is already queued from running against the freed state.
  ++timer_generation_;
  timer_.cancel();
  path_timer_.cancel();
  for (const auto& cid : issued_cids_) ep_->unregister_cid(cid);
  issued_cids_.clear();
  if (!original_dcid_.empty()) ep_->unregister_cid(original_dcid_);
  original_dcid_.clear();
  for (auto& [id, s] : streams_) {
    s->lost = failure_;
    // The application may hold the stream longer than the connection lives; a null pointer tells
    // it that there is nothing left to call into.
    s->conn = nullptr;
    s->drop_tx();
    s->retry_ops();
  }
  for (auto& s : incoming_streams_) {
    s->lost = failure_;
    s->conn = nullptr;
  }
  streams_.clear();
  // Emptied along with streams_, because its bare pointers may dangle from here on.
  send_list_.clear();
  tx_buffered_ = 0;
  retry_all(accept_waiters);
  retry_all(open_waiters);
  retry_all(handshake_waiters);
  retry_all(closed_waiters);
  if (conn_) {
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (session_) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  // Comes last, as the endpoint may drop its reference here; `self` above keeps the object until
  // the function returns.
  ep_->forget(*this);
}

// Runs on the strand after the last handle has gone. An established connection is not cut off: it
// lingers, and process checks after each pass whether everything written has arrived.
void ConnectionState::on_handles_gone() {
  handles_gone_ = true;
  if (failure_ || phase_ == Phase::Closed) return;
  if (phase_ == Phase::Handshaking) {
    // Nobody took the connection: refuse it.
    close_local(0, {});
    return;
  }
  lingering_ = true;
  check_linger();
}

// A connection whose handles are all gone closes once the peer has everything written to it.
void ConnectionState::check_linger() {
  // Any live stream with 1000 bytes queued and 900 acknowledged holds the close back, as does a
  // FIN not yet sent. Streams whose send side is over are skipped, for nothing more will be
  // acknowledged there.
  if (!lingering_ || failure_) return;
  for (const auto& [id, s] : streams_) {
    if (s->send_terminated()) continue;
    if (s->tx_acked < s->tx_queued) return;
    if (s->fin_requested && !s->fin_sent) return;
  }
  close_local(0, {});
}

// ---------------------------------------------------------------------------------------------
// Streams

StreamState* ConnectionState::stream_of(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// The map owns the stream, while ngtcp2 gets a bare pointer to it for the callbacks.
std::shared_ptr<StreamState> ConnectionState::make_stream(int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  s->conn = this;
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

// Has three outcomes: a stream, an error, or a null stream with `blocked` set when the peer's
// stream limit is reached. The caller must test `blocked` before using the stream.
Result<std::shared_ptr<StreamState>, ConnectionError> ConnectionState::try_open_bi(bool& blocked) {
  blocked = false;
  if (failure_) return std::unexpected(*failure_);
  if (!conn_) return std::unexpected(ConnectionError::locally_closed(0, {}));
  int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    blocked = true;
    return nullptr;
  }
  if (rv != 0) return std::unexpected(ConnectionError::transport(0, ngtcp2_strerror(rv), false));
  return make_stream(id);
}

std::shared_ptr<StreamState> ConnectionState::pop_incoming_stream() {
  if (incoming_streams_.empty()) return nullptr;
  auto s = std::move(incoming_streams_.front());
  incoming_streams_.pop_front();
  return s;
}

// Takes as much as the send window has room for, which all streams of the connection share. With a
// window of 1000 and 900 buffered, 300 bytes offered give 100 queued and 200 left in `data`. A
// result of 0 means full or no data.
size_t ConnectionState::queue_data(StreamState& s, Bytes& data) {
  uint64_t window = ep_->options.transport.send_window;
  // Compared before subtracting, because the unsigned difference would wrap if more than the
  // window were buffered.
  uint64_t room = window > tx_buffered_ ? window - tx_buffered_ : 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(room, data.size()));
  if (n == 0) return 0;
  Bytes piece = data.split_to(n);
  s.tx.push_back(std::move(piece));
  s.tx_queued += n;
  s.window_held += n;
  tx_buffered_ += n;
  add_to_send_list(s);
  schedule();
  return n;
}

// Listed even with no data left, because the end of the stream must be written as well.
void ConnectionState::request_fin(StreamState& s) {
  s.fin_requested = true;
  add_to_send_list(s);
  schedule();
}

// Gives up the send half. Unsent and unacknowledged data is dropped and its window share returned,
// so that writers on other streams can go on; marking the stream makes its own parked operations
// finish.
void ConnectionState::reset_stream(StreamState& s, uint64_t code) {
  if (conn_) ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
  s.reset_sent = code;
  remove_from_send_list(&s);
  uint64_t freed = s.drop_tx();
  if (freed) {
    tx_buffered_ -= std::min(freed, tx_buffered_);
    window_freed_ = true;
  }
  Callbacks::mark(*this, &s);
  schedule();
}

// Gives up the receive half. Unread bytes count as consumed for the connection's window, or they
// would shrink it for the other streams for good.
void ConnectionState::stop_stream(StreamState& s, uint64_t code) {
  if (conn_) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
  s.stopped_locally = true;
  pending_credit_ += s.rx.size();
  s.rx.clear();
  schedule();
}

// Grants the peer new credit for bytes the application has read. Both the stream's and the
// connection's window must move, since either alone would stall the peer in the end; the scheduled
// write carries the update.
void ConnectionState::consumed(StreamState& s, uint64_t n) {
  if (!conn_ || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule();
}

// ---------------------------------------------------------------------------------------------
// Published information

void ConnectionState::publish_paths() {
  // The lock makes the three values change together for readers on other threads, which must not
  // touch paths_ itself.
  std::lock_guard lock(info_mutex_);
  info_paths_ = paths_.snapshot();
  info_selected_ = paths_.selected();
  // With no path selected the last known address stays published.
  if (const PathAddr* a = paths_.selected_addr()) info_remote_ = *a;
}

void ConnectionState::publish_local_close(uint64_t code, std::string_view reason) {
  std::lock_guard lock(info_mutex_);
  // The first close wins, whether it came from a handle or from fail.
  if (!info_close_reason_) info_close_reason_ = ConnectionError::locally_closed(code, std::string(reason));
}

// This and the getters below return copies made under the lock, so they can be called off the
// strand.
std::optional<ConnectionError> ConnectionState::published_close_reason() const {
  std::lock_guard lock(info_mutex_);
  return info_close_reason_;
}

std::vector<PathInfo> ConnectionState::published_paths() const {
  std::lock_guard lock(info_mutex_);
  return info_paths_;
}

std::optional<uint64_t> ConnectionState::published_selected() const {
  std::lock_guard lock(info_mutex_);
  return info_selected_;
}

std::optional<PathAddr> ConnectionState::published_remote() const {
  std::lock_guard lock(info_mutex_);
  return info_remote_;
}

}  // namespace kivo::net::detail
