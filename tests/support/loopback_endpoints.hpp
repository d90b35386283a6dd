#pragma once
// Two QUIC endpoints on 127.0.0.1: a server that accepts `kTestAlpn` and a client that only
// dials. Real sockets, real TLS, real QUIC.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/endpoint.hpp"

namespace kivo::test {

inline const std::string kTestAlpn = "kivo/test/1";

// Binds an endpoint on 127.0.0.1 with `alpns`; aborts the test on failure.
net::Endpoint bind_loopback(boost::asio::any_io_executor ex, std::vector<std::string> alpns = {},
                            net::EndpointOptions options = {});

// How to reach `ep` on loopback.
net::EndpointAddr loopback_addr(const net::Endpoint& ep);

// The two ends of one connection.
struct ConnectedPair {
  net::Connection client;
  net::Connection server;
};

// Bytes as text, for comparisons in tests.
inline std::string text(const Bytes& b) { return std::string(b.as_string_view()); }

struct LoopbackPair {
  LoopbackPair(boost::asio::any_io_executor ex, net::EndpointOptions server_options = {},
               net::EndpointOptions client_options = {});
  net::Endpoint server;
  net::Endpoint client;

  // Dials the server for `alpn` (kTestAlpn by default).
  boost::asio::awaitable<Result<net::Connection, net::ConnectionError>> connect(std::string alpn = kTestAlpn);
  // The server's next incoming connection, handshake done.
  boost::asio::awaitable<Result<net::Connection, net::ConnectionError>> accept();
  // Dials and accepts at once; aborts the test when either side fails.
  boost::asio::awaitable<ConnectedPair> connected();
  boost::asio::awaitable<void> close();
};

}  // namespace kivo::test
