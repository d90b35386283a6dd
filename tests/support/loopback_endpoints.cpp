/*
 * Binds endpoints to loopback ports and joins two of them into one connection. A pair binds its
 * server and client first; connected() then dials and accepts concurrently and hands back both
 * ends. Setup failures abort the process, while connect() and accept() return their errors to the
 * caller.
 */
#include "tests/support/loopback_endpoints.hpp"

#include <cstdio>
#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace kivo::test {

// `alpns` replaces whatever options.alpns held. Port 0 lets the system choose a free port, so
// endpoints of parallel tests do not collide.
net::Endpoint bind_loopback(boost::asio::any_io_executor ex, std::vector<std::string> alpns,
                            net::EndpointOptions options) {
  options.alpns = std::move(alpns);
  options.bind_addrs = {{boost::asio::ip::address_v4::loopback(), 0}};
  auto ep = net::Endpoint::bind(ex, std::move(options));
  if (!ep) {
    std::fprintf(stderr, "cannot bind a loopback endpoint: %s\n", ep.error().report().c_str());
    std::abort();
  }
  return std::move(*ep);
}

net::EndpointAddr loopback_addr(const net::Endpoint& ep) {
  auto local = ep.local_addrs();
  return net::EndpointAddr(ep.id(), std::nullopt, {local.begin(), local.end()});
}

// An empty server list falls back to kTestAlpn, so a default pair can connect; the client's list
// is passed on as given.
LoopbackPair::LoopbackPair(boost::asio::any_io_executor ex, net::EndpointOptions server_options,
                           net::EndpointOptions client_options)
    : server(bind_loopback(ex, server_options.alpns.empty() ? std::vector<std::string>{kTestAlpn} : server_options.alpns,
                           server_options)),
      client(bind_loopback(ex, client_options.alpns, client_options)) {}

boost::asio::awaitable<Result<net::Connection, net::ConnectionError>> LoopbackPair::connect(std::string alpn) {
  co_return co_await client.connect(loopback_addr(server), std::move(alpn));
}

boost::asio::awaitable<Result<net::Connection, net::ConnectionError>> LoopbackPair::accept() {
  auto incoming = co_await server.accept();
  if (!incoming) co_return std::unexpected(net::ConnectionError(net::ConnectionError::Kind::Unreachable, 0, "closed"));
  co_return co_await incoming->handshake();
}

boost::asio::awaitable<ConnectedPair> LoopbackPair::connected() {
  using namespace boost::asio::experimental::awaitable_operators;
  // Both sides must make progress together, since the handshake needs each of them. A failure
  // comes back as a value, not an exception, so it does not cancel the other side: both have
  // finished before the check.
  auto [client_conn, server_conn] = co_await (connect() && accept());
  if (!client_conn || !server_conn) {
    std::fprintf(stderr, "cannot connect the loopback pair: %s / %s\n",
                 client_conn ? "ok" : client_conn.error().report().c_str(),
                 server_conn ? "ok" : server_conn.error().report().c_str());
    std::abort();
  }
  co_return ConnectedPair{std::move(*client_conn), std::move(*server_conn)};
}

boost::asio::awaitable<void> LoopbackPair::close() {
  co_await client.close();
  co_await server.close();
}

}  // namespace kivo::test
