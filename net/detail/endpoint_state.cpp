#include "net/detail/endpoint_state.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <gnutls/crypto.h>

#include "net/detail/log.hpp"

namespace kivo::net::detail {

EndpointAnchor::~EndpointAnchor() {
  if (!ep) return;
  auto e = ep;
  asio::post(e->strand, [e] { e->close_now(); });
}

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
  if (!started) log().warn("endpoint {}: relays not started: {}", key.public_key().fmt_short(), started.error().report());
}

void EndpointState::relay_send(const std::string& url, const RelayPeerId& to, std::span<const uint8_t> packet) {
  relays_.send(url, to, packet);
}

bool EndpointState::online() const { return closed_ || !relays_.configured() || relays_.home_online(); }

std::optional<std::string> EndpointState::published_home() const {
  std::lock_guard lock(home_mutex_);
  return home_;
}

void EndpointState::on_relay_change() {
  {
    std::lock_guard lock(home_mutex_);
    home_ = relays_.home();
  }
  retry_all(online_waiters);
}

UdpSocket* EndpointState::socket_for(const asio::ip::udp::endpoint& to) {
  bool v6 = to.address().is_v6();
  for (auto& s : sockets_)
    if (s->is_v6() == v6) return s.get();
  return nullptr;
}

void EndpointState::register_cid(std::span<const uint8_t> cid, const std::shared_ptr<ConnectionState>& conn) {
  by_cid_[CidKey(cid)] = conn;
}

void EndpointState::unregister_cid(std::span<const uint8_t> cid) { by_cid_.erase(CidKey(cid)); }

void EndpointState::on_datagram(const Datagram& d) {
  in_batch_ = true;
  on_packet(PathAddr::direct(d.from), d.data, nullptr);
}

void EndpointState::on_relay_datagram(const std::string& url, const RelayPeerId& from,
                                      std::span<const uint8_t> data) {
  in_batch_ = true;
  on_packet(PathAddr::relay(url), data, &from);
}

void EndpointState::on_packet(const PathAddr& from, std::span<const uint8_t> data, const RelayPeerId* relay_from) {
  if (closed_ || data.empty()) return;
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  if (vc.dcidlen == 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  uint64_t ts = now_ns();
  if (auto it = by_cid_.find(CidKey({vc.dcid, vc.dcidlen})); it != by_cid_.end()) {
    auto conn = it->second;
    conn->read_packet(from, data, ts, relay_from);
    return;
  }
  // Only a client's first Initial packet may open a connection, and only on an endpoint that
  // accepts some protocol.
  if (options.alpns.empty() || !(data[0] & 0x80)) return;
  if (handshaking >= kMaxHandshaking) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  auto conn = ConnectionState::server(*this, hd, from, relay_from, ts);
  if (!conn) return;
  conn->read_packet(from, data, ts, relay_from);
}

void EndpointState::on_batch_end() {
  in_batch_ = false;
  run_scheduled();
}

void EndpointState::schedule(ConnectionState& conn) {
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
    auto list = std::move(scheduled_);
    scheduled_.clear();
    uint64_t ts = now_ns();
    for (auto& c : list) {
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
  flush_sockets();
}

void EndpointState::want_write(ConnectionState& conn) { want_write_.push_back(conn.weak_from_this()); }

void EndpointState::on_writable() {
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
    if (!c->failure()) return c;
  }
  return nullptr;
}

void EndpointState::forget(ConnectionState& conn) {
  std::erase_if(incoming_, [&](const auto& c) { return c.get() == &conn; });
}

void EndpointState::abandon_connections() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<ConnectionState>> all;
  for (auto& [cid, c] : by_cid_) all.push_back(c);
  for (auto& c : incoming_) all.push_back(c);
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  for (auto& c : all) c->abandon(ConnectionError::locally_closed(0, {}));
  by_cid_.clear();
  incoming_.clear();
  flush_sockets();
}

void EndpointState::close_now() {
  if (closed_) return;
  auto self = shared_from_this();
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
  for (int i = 0; i < 8; ++i) a[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return u;
}

}  // namespace kivo::net::detail
