#pragma once
// QUIC connections between two endpoints, both of which proved their Ed25519 key in the TLS
// handshake. `Connection` is a cheap handle: copies share the connection, and copies may be used
// from several tasks at once. When the last handle (streams included) is gone, the connection is
// closed with code 0 once the data written to it has been acknowledged.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/endpoint_addr.hpp"
#include "net/error.hpp"
#include "net/path.hpp"
#include "net/secret_key.hpp"
#include "net/stream.hpp"

namespace kivo::net {

namespace detail {
class ConnectionState;
struct ConnectionAnchor;
}  // namespace detail

class Connection {
public:
  // An id unique among the connections alive in this process; fixed for the connection's life.
  uint64_t stable_id() const;
  // The peer's endpoint id (its verified public key); `remote_id().to_string()` is its text form.
  const EndpointId& remote_id() const;
  const std::string& alpn() const;
  // True on the side that dialled.
  bool is_dialler() const;

  // Opens a bidirectional stream; waits while the peer's stream limit is reached. The peer learns
  // of the stream with its first data (or its end).
  asio::awaitable<Result<BiStream, ConnectionError>> open_bi();
  // The next bidirectional stream the peer opened. Its request index is `id() >> 2`.
  asio::awaitable<Result<BiStream, ConnectionError>> accept_bi();

  // Closes the connection now with an application code and a reason (sent to the peer as bytes,
  // at most 1024 of them). Operations in progress fail; data not yet delivered is lost. Safe to
  // call more than once: only the first close counts.
  void close(uint64_t code, std::string_view reason);
  // Why the connection ended, or nullopt while it is alive.
  std::optional<ConnectionError> close_reason() const;
  // Waits until the connection has ended and says why.
  asio::awaitable<ConnectionError> closed();

  // The paths to the peer and which one carries the packets now.
  std::vector<PathInfo> paths() const;
  std::optional<uint64_t> selected_path() const;
  // The peer's address on the selected path, if any.
  std::optional<PathAddr> remote_address() const;

  friend bool operator==(const Connection& a, const Connection& b) { return a.state_ == b.state_; }

private:
  friend class Endpoint;
  friend class Incoming;
  Connection(std::shared_ptr<detail::ConnectionAnchor> anchor);
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
  detail::ConnectionState* state_;
};

// A connection that a peer is opening to us: its ALPN is known, the handshake is not finished.
class Incoming {
public:
  const std::string& alpn() const;
  // Where the peer's first packet came from.
  std::optional<PathAddr> remote_address() const;
  // Waits until both sides have verified each other's key. Dropping the `Incoming` (and every
  // connection made from it) refuses the connection.
  asio::awaitable<Result<Connection, ConnectionError>> handshake();
  // Refuses the connection with an application code and reason.
  void refuse(uint64_t code, std::string_view reason);

private:
  friend class Endpoint;
  Incoming(std::shared_ptr<detail::ConnectionAnchor> anchor) : anchor_(std::move(anchor)) {}
  std::shared_ptr<detail::ConnectionAnchor> anchor_;
};

}  // namespace kivo::net
