#pragma once
// `RelayClient`: one endpoint's connection to one relay server. It keeps a WebSocket to the
// relay open, authenticates with the endpoint's key, reconnects with back-off whenever the relay
// goes away, and moves datagrams (QUIC packets) to and from other endpoints by endpoint id. It is
// the bottom of a relay path: the endpoint's per-peer path layer sends with `send(id, packet)`
// and reads `(id, packet)` pairs from `receive()`.
//
// Threads: the client lives on one executor (a single-threaded io_context or a strand) and
// every member function must be called from it. Nothing blocks; `send` only queues.
//
// Security: an http:// URL is accepted only for loopback relays (so the access token never
// crosses a network in the clear, and the resolved addresses are checked too); https:// relays
// must present a certificate that the system trust store (plus `extra_ca_file` when given)
// vouches for, for the URL's host name. The token and the secret key are never logged.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/async/watch.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/error_chain.hpp"
#include "net/relay/frames.hpp"
#include "net/relay/relay_auth.hpp"

namespace kivo::net {

struct RelayClientOptions {
  // "https://host[:port][/prefix]" or, for a loopback host only, "http://...". The WebSocket is
  // opened at the URL's path followed by relay_path.
  std::string url;
  // Sent as "Authorization: Bearer <token>" when set; nothing is sent when empty.
  std::string token;
  // The endpoint id, and a signer for its secret key (relay_auth.hpp).
  RelayPeerId id{};
  RelaySigner sign;
  // Trust anchors in addition to the system store (PEM), for private relays and tests.
  std::optional<std::filesystem::path> extra_ca_file;
  // Back-off between connection attempts: doubles from `min` to `max` after each failure and
  // starts again at `min` once a connection has been authenticated. Each pause is picked at
  // random between half and all of the current step so many clients do not reconnect in step.
  std::chrono::milliseconds min_backoff{250};
  std::chrono::milliseconds max_backoff{10'000};
  // A Ping goes out after about this long without traffic from the relay; when nothing at all
  // has arrived one interval after the ping, the connection counts as dead and is replaced.
  std::chrono::milliseconds ping_interval{15'000};
  // Connecting, the TLS handshake, the WebSocket upgrade and authentication together.
  std::chrono::milliseconds connect_timeout{10'000};
  // Bounded queues (in datagrams). A full queue drops the newest datagram, as a congested link
  // would; QUIC recovers the loss.
  size_t send_queue = 1024;
  size_t receive_queue = 1024;
};

// One datagram from another endpoint. `data` shares the buffer it arrived in (no copy).
struct RelayDatagram {
  RelayPeerId from{};
  Bytes data;
};

// What the client knows about its relay connection; `version` grows with every change.
struct RelayStatus {
  uint64_t version = 0;
  bool online = false;  // authenticated and connected right now
  uint64_t attempts = 0;  // connection attempts so far, successful or not
  uint64_t connections = 0;  // authenticated connections so far
  // The address the relay sees this client at (from its latest YourAddress), while online.
  std::optional<boost::asio::ip::udp::endpoint> public_address;
  // The local end of the current TCP connection, while online.
  std::optional<boost::asio::ip::tcp::endpoint> local_address;
  // Why the latest attempt or connection failed or ended; empty before the first failure.
  // Texts from the relay are shown only when they are printable (frames.hpp).
  std::string last_error;
};

struct RelayClientCounters {
  uint64_t sent = 0;  // datagrams handed to the connection
  uint64_t send_dropped = 0;  // offline, queue full or too large
  uint64_t received = 0;
  uint64_t receive_dropped = 0;  // receive queue full
  uint64_t peer_gone = 0;  // PeerGone notices from the relay
};

class RelayClient {
public:
  // Checks the options (URL form and scheme, loopback rule for http://, a signer present) and
  // makes a client that is not yet connecting. Errors are texts for the user, such as
  // "relay URL http://example.com uses http:// for a host that is not loopback; use https://".
  static Outcome<std::unique_ptr<RelayClient>> create(boost::asio::any_io_executor executor,
                                                      RelayClientOptions options);
  // Stops the client; queued and in-flight datagrams are dropped. Any coroutine waiting in
  // receive() or changed() wakes with an error.
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Starts connecting in the background; further calls do nothing.
  void start();
  // Stops and closes the connection; start() may not be called again.
  void stop();

  // Queues `datagram` for `to`, copying it. Returns false (and drops it) when offline, when the
  // send queue is full or when it exceeds relay_max_datagram_size. A datagram for an endpoint
  // that is not connected to the relay is dropped by the relay, which sends a PeerGone notice.
  bool send(const RelayPeerId& to, std::span<const uint8_t> datagram);

  // The next datagram from any endpoint. Fails with io::ErrorKind::NotConnected once the client
  // is stopped; otherwise waits across reconnections.
  boost::asio::awaitable<io::Result<RelayDatagram>> receive();
  // A datagram that has already arrived, without waiting.
  std::optional<RelayDatagram> try_receive();

  // The endpoint id this client authenticates as.
  const RelayPeerId& id() const;
  const RelayStatus& status() const;
  bool online() const { return status().online; }
  // Waits until status().version differs from `seen`, then returns the new status. Fails with
  // io::ErrorKind::NotConnected once the client is stopped.
  boost::asio::awaitable<io::Result<RelayStatus>> changed(uint64_t seen);
  // Waits until `condition` holds for the status (checked at once, then at each change).
  boost::asio::awaitable<io::Result<RelayStatus>> wait_until(std::function<bool(const RelayStatus&)> condition);

  // The online flag as a watch cell, for code on other threads or tasks that only needs to
  // know whether the relay path is usable (the endpoint's "online" wait). Receivers see it
  // go false for good once the client is stopped.
  watch::Receiver<bool> online_watch() const;

  const RelayClientCounters& counters() const;

  struct Impl;

private:
  explicit RelayClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the background task, which may outlive this
};

// The parts of a relay URL that the client uses. Exposed for tests and for the endpoint's
// settings check.
struct RelayUrlParts {
  bool tls = true;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 443;
  std::string target;  // the WebSocket path, e.g. "/relay"
};
Outcome<RelayUrlParts> parse_relay_url(std::string_view url);
// True for "localhost" and loopback address literals (127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

}  // namespace kivo::net
