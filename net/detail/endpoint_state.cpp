/*
 * Takes in everything that arrives for one endpoint, routes it to the connections and runs their
 * follow-up work in batches. Socket and relay datagrams meet in `on_packet`, which splits off path
 * messages and looks QUIC packets up by destination connection id; an unknown id can only start a
 * new server connection. Connections ask for work through `schedule`, and the end of the receive
 * batch, or a posted turn outside one, runs `process` and then flushes the sockets. Relay and
 * reflexive addresses sit under `home_mutex_` because other threads read them. `open_sockets` must
 * come before `start`.
 */
#include "net/detail/endpoint_state.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <gnutls/crypto.h>

#include "net/detail/log.hpp"
#include "net/detail/path_message.hpp"

namespace kivo::net::detail {

namespace {

// Signature checks of path messages per second, and the burst allowed.
constexpr double kMessagesPerSecond = 400;
// Addresses peers saw our probes come from that we keep.
constexpr size_t kMaxReflexive = 4;

// Interface addresses of this machine that a peer could dial: IPv6 link-local addresses are left
// out (an address cannot carry the interface it belongs to), and loopback addresses are used only
// when a family has nothing else, since on a peer's machine they would lead to the peer itself.
std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out, loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // `getifaddrs` may list an interface without an address, so the null check must come before
    // the family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    asio::ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      auto v6 = asio::ip::address_v6(b);
      if (v6.is_link_local()) continue;
      a = v6;
    } else {
      continue;
    }
    (a.is_loopback() ? loopback : out).push_back(a);
  }
  freeifaddrs(list);
  for (const auto& l : loopback) {
    // `out` grows inside this loop, so a family without other addresses gets just its first
    // loopback address. With one ordinary IPv4 address and both loopbacks, the IPv4 loopback is
    // dropped and the IPv6 one kept.
    bool family_has_other = std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.is_v6() == l.is_v6(); });
    if (!family_has_other) out.push_back(l);
  }
  return out;
}

}  // namespace

// The last handle may go on any thread, so closing is posted to the strand. The copy in the lambda
// keeps the state alive until `close_now` has run.
EndpointAnchor::~EndpointAnchor() {
  if (!ep) return;
  auto e = ep;
  asio::post(e->strand, [e] { e->close_now(); });
}

// `relays_` is built from the members `strand`, `options` and `key`, not from the moved-from
// parameters, so these must stay declared before it.
EndpointState::EndpointState(asio::any_io_executor ex, EndpointOptions opts, SecretKey k,
                             std::shared_ptr<TlsIdentity> tls_identity)
    : executor(ex), strand(asio::make_strand(ex)), options(std::move(opts)), key(std::move(k)),
      tls(std::move(tls_identity)),
      relays_(strand, RelaySet::Settings{options.relay_urls, options.relay_token, options.relay_ca_file,
                                         options.relay_max_backoff},
              key) {
  gnutls_rnd(GNUTLS_RND_KEY, reset_secret.data(), reset_secret.size());
}

EndpointState::~EndpointState() {
  for (auto& s : sockets_) s->close();
}

// Addresses the caller chose are all or nothing: the first failed bind is returned. With the
// defaults a failed family is skipped, and the first error is reported only when no socket was
// bound.
io::Result<void> EndpointState::open_sockets() {
  if (options.relay_only) return {};
  std::vector<asio::ip::udp::endpoint> addrs = options.bind_addrs;
  bool defaults = addrs.empty();
  if (defaults) {
    addrs.emplace_back(asio::ip::address_v4::any(), 0);
    addrs.emplace_back(asio::ip::address_v6::any(), 0);
  }
  std::optional<io::Error> first_error;
  for (const auto& a : addrs) {
    auto s = UdpSocket::bind(strand, a);
    if (!s) {
      // A machine without IPv6 still gets an endpoint when the defaults are used.
      if (!first_error) first_error = s.error();
      if (defaults) continue;
      return std::unexpected(s.error());
    }
    // Read back after binding, since a requested port of 0 is replaced by one the system picks and
    // `own_candidates` needs the real one.
    local_addrs.push_back((*s)->local_endpoint());
    sockets_.push_back(std::move(*s));
  }
  if (sockets_.empty()) return std::unexpected(first_error.value_or(io::Error::other("no socket could be bound")));
  return {};
}

void EndpointState::start() {
  for (auto& s : sockets_) {
    s->start([this](const Datagram& d) { on_datagram(d); }, [this] { on_batch_end(); }, [this] { on_writable(); });
  }
  auto started = relays_.start(
      [this](const std::string& url, const RelayPeerId& from, std::span<const uint8_t> data) {
        on_relay_datagram(url, from, data);
      },
      [this] { on_batch_end(); }, [this] { on_relay_change(); });
  // Relays that fail to start are only logged; the endpoint carries on with its direct sockets.
  if (!started) log().warn("endpoint {}: relays not started: {}", key.public_key().fmt_short(), started.error().report());
}

void EndpointState::relay_send(const std::string& url, const RelayPeerId& to, std::span<const uint8_t> packet) {
  relays_.send(url, to, packet);
}

// A closed endpoint counts as online, so that operations parked in `online_waiters` finish when
// `close_now` retries them instead of waiting for a relay.
bool EndpointState::online() const { return closed_ || !relays_.configured() || relays_.home_online(); }

std::optional<std::string> EndpointState::published_home() const {
  std::lock_guard lock(home_mutex_);
  return home_;
}

void EndpointState::on_relay_change() {
  {
    std::lock_guard lock(home_mutex_);
    home_ = relays_.home();
    // The relay speaks TCP, so only its address (not its port) tells where our UDP goes out.
    if (auto seen = relays_.public_address()) public_ip_ = seen->address();
  }
  // Runs after the lock is released: the mutex is not recursive, and a woken operation may read
  // the published home.
  retry_all(online_waiters);
}

UdpSocket* EndpointState::socket_for(const asio::ip::udp::endpoint& to) {
  bool v6 = to.address().is_v6();
  for (auto& s : sockets_)
    if (s->is_v6() == v6) return s.get();
  return nullptr;
}

// The table owns a reference, so a connection lives at least as long as one of its ids is
// registered. Removing the last id may drop the last reference.
void EndpointState::register_cid(std::span<const uint8_t> cid, const std::shared_ptr<ConnectionState>& conn) {
  by_cid_[CidKey(cid)] = conn;
}

void EndpointState::unregister_cid(std::span<const uint8_t> cid) { by_cid_.erase(CidKey(cid)); }

void EndpointState::on_datagram(const Datagram& d) {
  // While this is set `schedule` posts nothing, so each batch has to finish with `on_batch_end` or
  // the work queued in it would wait.
  in_batch_ = true;
  on_packet(PathAddr::direct(d.from), d.data, nullptr);
}

void EndpointState::on_relay_datagram(const std::string& url, const RelayPeerId& from,
                                      std::span<const uint8_t> data) {
  in_batch_ = true;
  on_packet(PathAddr::relay(url), data, &from);
}

std::vector<asio::ip::udp::endpoint> EndpointState::own_candidates() const {
  std::vector<asio::ip::udp::endpoint> out;
  auto add = [&](const asio::ip::udp::endpoint& e) {
    if (e.port() != 0 && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
  };
  std::optional<asio::ip::address> public_ip;
  std::vector<asio::ip::udp::endpoint> reflexive;
  {
    // Copies are taken so that the lock is not held while the interfaces are listed through system
    // calls.
    std::lock_guard lock(home_mutex_);
    public_ip = public_ip_;
    reflexive = reflexive_;
  }
  std::vector<asio::ip::address> ifaces;
  bool ifaces_read = false;
  for (const auto& local : local_addrs) {
    const auto la = local.address();
    if (!la.is_unspecified()) {
      // A wildcard socket is no address to dial, so it is expanded below. An IPv4 wildcard on port
      // 5000, with two interface addresses and a known public IPv4 address, gives three
      // candidates, all with port 5000.
      add(local);
    } else {
      if (!ifaces_read) {
        ifaces = interface_addresses();
        ifaces_read = true;
      }
      for (const auto& a : ifaces)
        if (a.is_v6() == la.is_v6()) add({a, local.port()});
    }
    // A home router that keeps the source port maps the socket to this address.
    if (public_ip && public_ip->is_v6() == la.is_v6() && !la.is_loopback()) add({*public_ip, local.port()});
  }
  // An observed address is offered only if a socket of its family is bound. In relay-only mode
  // there is none, so the result stays empty.
  for (const auto& r : reflexive)
    if (std::any_of(local_addrs.begin(), local_addrs.end(), [&](const auto& l) { return l.address().is_v6() == r.address().is_v6(); })) add(r);
  return out;
}

void EndpointState::learn_reflexive(const asio::ip::udp::endpoint& seen) {
  if (seen.port() == 0 || seen.address().is_unspecified()) return;
  std::lock_guard lock(home_mutex_);
  // A repeated address keeps its place, so eviction follows the order of first sighting: with four
  // kept, a fifth distinct one pushes out the earliest learned.
  if (std::find(reflexive_.begin(), reflexive_.end(), seen) != reflexive_.end()) return;
  if (reflexive_.size() >= kMaxReflexive) reflexive_.erase(reflexive_.begin());
  reflexive_.push_back(seen);
}

EndpointState::Traffic EndpointState::traffic_with(const PublicKeyBytes& peer, const PathAddr& addr) const {
  Traffic sum;
  std::vector<const ConnectionState*> seen;
  for (const auto& [cid, c] : by_cid_) {
    // The phase is tested first because `remote_id` dereferences an optional that is set only once
    // the peer is verified.
    if (c->phase() != ConnectionState::Phase::Established || c->remote_id().as_bytes() != peer) continue;
    // One connection appears once per registered id. Without this check, 10 packets on a
    // connection with three ids would count as 30.
    if (std::find(seen.begin(), seen.end(), c.get()) != seen.end()) continue;
    seen.push_back(c.get());
    if (const auto* t = c->traffic(addr)) {
      sum.sent += t->sent;
      sum.received += t->received;
    }
  }
  return sum;
}

void EndpointState::on_path_message(const PathAddr& from, std::span<const uint8_t> data,
                                    const RelayPeerId* relay_from) {
  if (options.relay_only) return;
  // The checks run from cheap to costly: header, relay sender, known peer, rate limit, and only
  // then the signature. Until `open_path_message` succeeds, `header->sender` is just a claim.
  auto header = peek_path_message(data);
  if (!header) return;
  // A relay vouches for who sent what it carries.
  if (relay_from && *relay_from != header->sender) return;
  // Only peers we have a connection with get an answer or a hearing.
  std::vector<std::shared_ptr<ConnectionState>> conns;
  for (auto& [cid, c] : by_cid_) {
    if (c->phase() != ConnectionState::Phase::Established || c->remote_id().as_bytes() != header->sender) continue;
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  }
  if (conns.empty()) return;
  uint64_t ts = now_ns();
  // Refills by elapsed time and caps at one second's worth. At 400 per second a token takes 2.5
  // ms, so a gap of 5 ms adds two.
  message_tokens_ = std::min(kMessagesPerSecond, message_tokens_ + static_cast<double>(ts - message_tokens_at_) /
                                                                        1e9 * kMessagesPerSecond);
  message_tokens_at_ = ts;
  if (message_tokens_ < 1) return;
  // Spent before the signature is checked, so a message that fails the check uses up the allowance
  // too.
  message_tokens_ -= 1;
  auto message = open_path_message(data, key.public_key().as_bytes());
  if (!message) return;

  if (message->type == PathMessageType::Ping) {
    if (!from.is_ip()) return;  // probes only ever go straight to an address
    if (UdpSocket* sock = socket_for(from.ip)) {
      PathMessage pong;
      pong.type = PathMessageType::Pong;
      pong.probe = message->probe;
      pong.observed = from.ip;
      // Summed over all established connections with this peer, so the prober can set it against
      // its own sent count for the same path.
      pong.received = traffic_with(header->sender, from).received;
      sock->send_copy(from.ip, seal_path_message(pong, key, header->sender));
    }
    for (auto& c : conns) c->on_peer_probe(from);
    return;
  }
  // Only a Pong that came directly reports an address our UDP goes out from; one carried by a
  // relay teaches nothing here.
  if (message->type == PathMessageType::Pong && message->observed && from.is_ip()) learn_reflexive(*message->observed);
  for (auto& c : conns) c->on_path_message(*message, from);
}

void EndpointState::on_packet(const PathAddr& from, std::span<const uint8_t> data, const RelayPeerId* relay_from) {
  if (closed_ || data.empty()) return;
  if (is_path_message(data)) {
    on_path_message(from, data, relay_from);
    return;
  }
  ngtcp2_version_cid vc{};
  // Short headers do not state their id length, so `kCidLen` supplies it. Any non-zero result
  // drops the packet without an answer.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  // `CidKey` cuts longer ids to its array size, so an overlong one must not reach the lookup,
  // where it could match a different id.
  if (vc.dcidlen == 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  uint64_t ts = now_ns();
  if (auto it = by_cid_.find(CidKey({vc.dcid, vc.dcidlen})); it != by_cid_.end()) {
    // A copy, not a reference into the table: reading may unregister ids and erase this entry
    // while the connection is still in use.
    auto conn = it->second;
    conn->read_packet(from, data, ts, relay_from);
    return;
  }
  // Only a client's first Initial packet may open a connection, and only on an endpoint that
  // accepts some protocol.
  if (options.alpns.empty() || !(data[0] & 0x80)) return;
  // Limits new connections only; packets for known ids have already been routed above.
  if (handshaking >= kMaxHandshaking) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  auto conn = ConnectionState::server(*this, hd, from, relay_from, ts);
  if (!conn) return;
  // `server` received only the decoded header, so the same packet is now read in full like a later
  // one.
  conn->read_packet(from, data, ts, relay_from);
}

void EndpointState::on_batch_end() {
  // Cleared before the work runs, so that whatever gets scheduled during it posts a turn of its
  // own instead of waiting for another batch.
  in_batch_ = false;
  run_scheduled();
}

void EndpointState::schedule(ConnectionState& conn) {
  // Two flags coalesce the work: `scheduled` keeps a connection in the list once, and
  // `run_posted_` keeps one turn outstanding however many connections ask.
  if (!conn.scheduled) {
    conn.scheduled = true;
    scheduled_.push_back(conn.shared_from_this());
  }
  if (!in_batch_ && !run_posted_) {
    run_posted_ = true;
    asio::post(strand, [self = shared_from_this()] {
      self->run_posted_ = false;
      self->run_scheduled();
    });
  }
}

void EndpointState::run_scheduled() {
  while (!scheduled_.empty()) {
    // The list is moved out because `process` may schedule more connections, which would otherwise
    // change the vector being walked.
    auto list = std::move(scheduled_);
    scheduled_.clear();
    uint64_t ts = now_ns();
    for (auto& c : list) {
      // Cleared before `process`, so a connection can queue itself again from inside it.
      c->scheduled = false;
      c->process(ts);
    }
    // Work scheduled while processing (a woken reader returning credit, say) runs in the next
    // turn, after whatever else is queued on the strand.
    if (!scheduled_.empty()) {
      if (!run_posted_) {
        run_posted_ = true;
        asio::post(strand, [self = shared_from_this()] {
          self->run_posted_ = false;
          self->run_scheduled();
        });
      }
      break;
    }
  }
  // Reached even when nothing was scheduled, and once after the whole list, so packets from
  // several connections leave together.
  flush_sockets();
}

void EndpointState::want_write(ConnectionState& conn) { want_write_.push_back(conn.weak_from_this()); }

void EndpointState::on_writable() {
  // Moved out first: a connection that fills the socket again calls `want_write` from `process`
  // and lands in the fresh list for the next writable event. The weak references let a connection
  // die while it waits.
  auto list = std::move(want_write_);
  want_write_.clear();
  uint64_t ts = now_ns();
  for (auto& w : list)
    if (auto c = w.lock()) c->process(ts);
}

void EndpointState::flush_sockets() {
  for (auto& s : sockets_)
    if (s->has_queued()) s->flush();
}

void EndpointState::surface_incoming(const std::shared_ptr<ConnectionState>& conn) {
  if (closed_ || incoming_.size() >= kMaxAcceptQueue) {
    conn->close_local(0, "busy");
    return;
  }
  incoming_.push_back(conn);
  retry_all(accept_waiters);
}

std::shared_ptr<ConnectionState> EndpointState::pop_incoming() {
  while (!incoming_.empty()) {
    auto c = std::move(incoming_.front());
    incoming_.pop_front();
    // Connections that failed while queued are discarded here, so null means that no usable one is
    // left.
    if (!c->failure()) return c;
  }
  return nullptr;
}

// Takes the connection out of the accept queue only; its routing entries go through
// `unregister_cid`.
void EndpointState::forget(ConnectionState& conn) {
  std::erase_if(incoming_, [&](const auto& c) { return c.get() == &conn; });
}

void EndpointState::abandon_connections() {
  auto self = shared_from_this();
  // Collected first because `abandon` may unregister ids and change the table during the walk. A
  // connection can have several ids and also be queued for accept, so sorting by pointer and
  // removing duplicates abandons it once.
  std::vector<std::shared_ptr<ConnectionState>> all;
  for (auto& [cid, c] : by_cid_) all.push_back(c);
  for (auto& c : incoming_) all.push_back(c);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (auto& c : all) c->abandon(ConnectionError::locally_closed(0, {}));
  by_cid_.clear();
  incoming_.clear();
  // Sends what the abandoned connections queued; `close_now` closes the sockets right afterwards.
  flush_sockets();
}

void EndpointState::close_now() {
  if (closed_) return;
  auto self = shared_from_this();
  // Set before anything is torn down, so new packets are dropped, late connections are refused and
  // the operations retried at the end see the closed state. It also makes a second call return at
  // once.
  closed_ = true;
  abandon_connections();
  for (auto& s : sockets_) s->close();
  relays_.stop();
  retry_all(accept_waiters);
  retry_all(online_waiters);
  log().debug("endpoint {} closed", key.public_key());
}

ngtcp2_sockaddr_union EndpointState::next_virtual_address() {
  // fd00::/8 is private to one site; nothing is ever sent to these addresses.
  ngtcp2_sockaddr_union u{};
  u.in6.sin6_family = AF_INET6;
  u.in6.sin6_port = htons(1);
  uint8_t* a = u.in6.sin6_addr.s6_addr;
  a[0] = 0xfd;
  a[1] = 0x6b;
  a[2] = 0x69;
  a[3] = 0x76;
  uint64_t n = next_virtual_++;
  // Writes the counter big-endian into the last eight bytes, so each connection gets its own
  // address: 258 puts 1 in `a[14]` and 2 in `a[15]`.
  for (int i = 0; i < 8; ++i) a[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return u;
}

}  // namespace kivo::net::detail
