/*
 * The handle's anchor leads to an EndpointState, where the work is done. bind builds that state,
 * opens its sockets and starts it on its strand; the getters read it directly. connect, accept,
 * online and close run an attempt on the strand, and when it yields nullopt the operation is
 * parked in a waiter list. They copy what they need from the handle before the first co_await, so
 * it may go away during the wait but must exist when the coroutine starts.
 */
#include "net/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

#include "net/detail/endpoint_state.hpp"
#include "net/detail/log.hpp"
#include "net/relay/relay_client.hpp"

namespace kivo::net {

using detail::ConnectionAnchor;
using detail::ConnectionState;
using detail::EndpointAnchor;
using detail::EndpointState;
using detail::OpBase;

namespace {

// UdpSocket makes its IPv6 sockets IPv6-only, so an IPv4 address in mapped form has to become
// plain IPv4 before a socket is chosen for it.
asio::ip::udp::endpoint unmap(const asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()), ep.port()};
  return ep;
}

}  // namespace

Endpoint::Endpoint(std::shared_ptr<EndpointAnchor> anchor) : anchor_(std::move(anchor)) {}

// Needs a handle that still has its anchor; a moved-from Endpoint has none.
EndpointState& Endpoint::state() const { return *anchor_->ep; }

io::Result<Endpoint> Endpoint::bind(asio::any_io_executor executor, EndpointOptions options) {
  for (const auto& url : options.relay_urls) {
    // The relay client's own check, so a bad URL fails the bind rather than every dial.
    if (auto parts = parse_relay_url(url); !parts)
      return std::unexpected(io::Error(io::ErrorKind::InvalidInput, parts.error().report()));
  }
  SecretKey key = options.secret_key ? *options.secret_key : SecretKey::generate();
  auto tls = detail::TlsIdentity::create(key, options.alpns);
  if (!tls) return std::unexpected(tls.error());
  // The TLS identity is built first because key and options are moved away here.
  auto ep = std::make_shared<EndpointState>(std::move(executor), std::move(options), std::move(key), std::move(*tls));
  if (auto r = ep->open_sockets(); !r) return std::unexpected(r.error());
  // start may run after bind has returned, so the handler holds its own reference to the state.
  asio::dispatch(ep->strand, [ep] { ep->start(); });
  detail::log().debug("endpoint {} bound", ep->key.public_key());
  return Endpoint(std::shared_ptr<EndpointAnchor>(new EndpointAnchor{ep}));
}

const EndpointId& Endpoint::id() const { return state().key.public_key(); }
const SecretKey& Endpoint::secret_key() const { return state().key; }
const std::vector<std::string>& Endpoint::alpns() const { return state().options.alpns; }
asio::any_io_executor Endpoint::executor() const { return state().executor; }
std::vector<asio::ip::udp::endpoint> Endpoint::local_addrs() const { return state().local_addrs; }

std::optional<RelayUrl> Endpoint::home_relay() const {
  auto home = state().published_home();
  if (!home) return std::nullopt;
  auto url = RelayUrl::parse(*home);
  if (!url) return std::nullopt;
  return *url;
}

EndpointAddr Endpoint::addr() const {
  EndpointAddr out(id());
  out.relay_url = home_relay();
  for (const auto& a : state().own_candidates()) out.direct_addresses.insert(a);
  return out;
}

bool Endpoint::is_closed() const {
  // Read without the strand: a stale answer only delays the caller's next step.
  return state().closed();
}

asio::awaitable<Result<Connection, ConnectionError>> Endpoint::connect(EndpointAddr addr, std::string alpn) {
  auto ep = anchor_->ep;
  struct Attempt {
    std::shared_ptr<ConnectionState> conn;
    std::shared_ptr<ConnectionAnchor> anchor;
  };
  // Shared because attempt and park are moved into the operation yet must see the same connection.
  auto holder = std::make_shared<Attempt>();
  using R = Result<std::shared_ptr<ConnectionAnchor>, ConnectionError>;
  auto attempt = [ep, holder, endpoint_anchor = anchor_, addr = std::move(addr),
                  alpn = std::move(alpn)]() -> std::optional<R> {
    // The attempt can run again after it was parked. The connection is made on the first run, and
    // later runs go straight to the checks below.
    if (!holder->conn) {
      if (ep->closed()) return std::unexpected(ConnectionError(ConnectionError::Kind::Unreachable, 0, "the endpoint is closed"));
      std::vector<PathAddr> candidates;
      // The relay goes first: when every candidate is tried at once, its order decides
      // nothing, but the path set's bound keeps the first ones.
      // A relay URL that our relay client would refuse (plain http:// to another machine, say)
      // is no path at all.
      if (addr.relay_url && parse_relay_url(addr.relay_url->as_str()))
        candidates.push_back(PathAddr::relay(addr.relay_url->as_str()));
      for (const auto& a : addr.direct_addresses) {
        auto ip = unmap(a);
        // Port 0 cannot be dialled, and an address without a matching socket, such as an IPv6 one
        // when no IPv6 socket is open, would just take up a place.
        if (ep->socket_for(ip) && ip.port() != 0) candidates.push_back(PathAddr::direct(ip));
      }
      if (candidates.empty())
        return std::unexpected(ConnectionError(ConnectionError::Kind::Unreachable, 0,
                                               "no address of the remote endpoint can be reached from here"));
      auto c = ConnectionState::client(*ep, addr.id, candidates, alpn);
      if (!c) return std::unexpected(c.error());
      holder->conn = *c;
      // The anchor exists from the start: if this attempt is abandoned, dropping it closes the
      // half-made connection.
      holder->anchor = std::shared_ptr<ConnectionAnchor>(new ConnectionAnchor{holder->conn, endpoint_anchor});
      ep->schedule(*holder->conn);
    }
    // Failure is looked at before the phase, so a connection that has failed is reported as an
    // error even if it had been established.
    if (auto f = holder->conn->failure()) return std::unexpected(*f);
    if (holder->conn->phase() == ConnectionState::Phase::Established) return holder->anchor;
    return std::nullopt;
  };
  // holder->conn is set by now: attempt asks to wait only after creating it, and its earlier exits
  // return an error.
  auto park = [holder](std::shared_ptr<OpBase> op) { holder->conn->handshake_waiters.push_back(std::move(op)); };
  R r = co_await detail::async_attempt<R>(ep->strand, asio::use_awaitable, std::move(attempt), std::move(park),
                                          +[]() -> R {
                                            return std::unexpected(ConnectionError(ConnectionError::Kind::Unreachable, 0,
                                                                                   "the connection attempt was cancelled"));
                                          });
  // Gives up this coroutine's share of the anchor. After success r holds one; after a failure
  // nothing in this function's locals keeps the connection.
  holder.reset();
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Connection(std::move(*r));
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() {
  auto ep = anchor_->ep;
  using R = std::optional<std::shared_ptr<ConnectionAnchor>>;
  auto attempt = [ep, endpoint_anchor = anchor_]() -> std::optional<R> {
    if (auto c = ep->pop_incoming()) return R(std::shared_ptr<ConnectionAnchor>(new ConnectionAnchor{c, endpoint_anchor}));
    // The outer optional says whether to wait, the inner one whether there is a connection.
    // R(std::nullopt) therefore ends the wait with no connection, while the bare std::nullopt
    // below parks the operation.
    if (ep->closed()) return R(std::nullopt);
    return std::nullopt;
  };
  auto park = [ep](std::shared_ptr<OpBase> op) { ep->accept_waiters.push_back(std::move(op)); };
  R r = co_await detail::async_attempt<R>(ep->strand, asio::use_awaitable, std::move(attempt), std::move(park),
                                          +[]() -> R { return std::nullopt; });
  if (!r) co_return std::nullopt;
  co_return Incoming(std::move(*r));
}

asio::awaitable<void> Endpoint::online() {
  auto ep = anchor_->ep;
  using R = bool;
  // Captures the state but not the anchor, so waiting here does not count as holding a handle.
  auto attempt = [ep]() -> std::optional<R> {
    if (ep->online()) return true;
    return std::nullopt;
  };
  auto park = [ep](std::shared_ptr<OpBase> op) { ep->online_waiters.push_back(std::move(op)); };
  co_await detail::async_attempt<R>(ep->strand, asio::use_awaitable, std::move(attempt), std::move(park),
                                    +[]() -> R { return false; });
}

asio::awaitable<void> Endpoint::close() {
  auto ep = anchor_->ep;
  using R = bool;
  // close_now runs on the strand, where the endpoint's state lives. The attempt finishes on its
  // first run, so nothing is parked and the park step is empty.
  auto attempt = [ep]() -> std::optional<R> {
    ep->close_now();
    return true;
  };
  co_await detail::async_attempt<R>(ep->strand, asio::use_awaitable, std::move(attempt),
                                    [](std::shared_ptr<OpBase>) {}, +[]() -> R { return false; });
}

}  // namespace kivo::net
