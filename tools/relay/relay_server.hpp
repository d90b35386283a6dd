#pragma once
// The relay server: accepts WebSocket connections from relay clients, checks the access token
// and each client's proof of its endpoint key, and forwards datagrams between connected clients
// by endpoint id. It runs on one io_context thread; the forwarding path moves the buffer it read
// into the destination's queue without copying the datagram.
//
// Policy choices:
// - Two connections claiming one endpoint id: the newest wins and the older one is closed with
//   "replaced by a newer connection of the same endpoint". Only a holder of the key can do
//   this, and it lets an endpoint whose old TCP connection is silently dead reconnect at once.
// - A full destination queue drops the datagram (as a congested router would); a sender over
//   its rate is not dropped but paused, so TCP pushes back on it.
// - The public address told to a client is the TCP peer address of its connection; forwarding
//   headers are not trusted.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error_chain.hpp"

namespace kivo::relay {

struct Limits {
  // Bytes per second and burst, per client and for the whole server (0 = unlimited). Each
  // message counts 64 bytes more than its size, so floods of tiny frames are limited too.
  double client_rate = 64.0 * 1024 * 1024;
  double client_burst = 4.0 * 1024 * 1024;
  double global_rate = 1024.0 * 1024 * 1024;
  double global_burst = 64.0 * 1024 * 1024;
  // Authenticated connections; beyond, a client is refused at authentication.
  size_t max_connections = 4096;
  // Connections not authenticated yet have their own room, so that sockets which never log in
  // cannot take the places of clients that do: in total, per source address, and all
  // connections of one source address. Connections beyond these are closed at once.
  size_t max_unauthenticated = 1024;
  size_t unauthenticated_per_source = 16;
  size_t connections_per_source = 256;
  // Messages queued for one client, and their total size.
  size_t queue_messages = 1024;
  size_t queue_bytes = 1024 * 1024;
  // TLS handshake and HTTP upgrade request; then the WebSocket close handshake.
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the challenge to a valid Auth frame.
  std::chrono::milliseconds auth_timeout{10'000};
  // A connection with no traffic this long is pinged, and closed when the ping goes unanswered.
  std::chrono::milliseconds idle_timeout{60'000};
};

// The burst that goes with a rate (bytes per second; 0 = unlimited, whose burst does not matter).
double burst_for(double rate);

struct ServerOptions {
  boost::asio::ip::tcp::endpoint listen;
  // Required as "Authorization: Bearer <token>" when not empty.
  std::string token;
  // Both or neither; without them the server speaks plain HTTP, which it allows on loopback
  // addresses only.
  std::optional<std::filesystem::path> cert_file;
  std::optional<std::filesystem::path> key_file;
  Limits limits;
};

struct ServerCounters {
  uint64_t connections = 0;  // authenticated connections so far
  uint64_t refused = 0;  // refused at the token, the signature or a connection limit
  uint64_t protocol_errors = 0;  // clients closed for a bad frame
  uint64_t forwarded = 0;  // datagrams handed to a destination's queue
  uint64_t forwarded_bytes = 0;
  uint64_t dropped = 0;  // destination queue full
  uint64_t no_peer = 0;  // destination not connected
};

class Server {
public:
  // Checks the options, loads the certificate and key, and binds the listening socket.
  static Outcome<std::unique_ptr<Server>> create(boost::asio::io_context& io, ServerOptions options);
  ~Server();

  // Starts accepting on the io_context.
  void start();
  // The bound address (with the real port when 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // "http://127.0.0.1:3340" or "https://[::1]:443": what clients put in KIVO_RELAY.
  std::string url() const;
  const ServerCounters& counters() const;

  struct Impl;

private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// "ADDR:PORT" with an IP address ("[v6]:port" for IPv6) or "localhost".
Outcome<boost::asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace kivo::relay
