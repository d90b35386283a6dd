#pragma once
// The router hands each accepted connection to the handler registered for its ALPN. Each
// connection runs on a task of its own: `on_accepting` (by default: wait for the handshake),
// then `accept`. `shutdown` stops accepting, shuts every handler down, closes the endpoint and
// waits for the connection tasks to end.
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "net/connection.hpp"
#include "net/endpoint.hpp"

namespace kivo::net {

class ConnectionHandler {
public:
  virtual ~ConnectionHandler() = default;
  // The handler's debug form, for logs.
  virtual std::string debug() const = 0;
  // A connection for this handler's ALPN is arriving. The default waits for the handshake; a
  // failure ends the connection's task (and is logged).
  virtual asio::awaitable<Result<Connection>> on_accepting(Incoming incoming);
  // Serves one connection. Runs on the connection's own task, concurrently with others.
  virtual asio::awaitable<Result<void>> accept(Connection connection) = 0;
  // The router is shutting down. Called once per router, before the endpoint closes.
  virtual asio::awaitable<void> shutdown();
};

namespace detail {
struct RouterState;
}

class Router {
public:
  class Builder {
  public:
    explicit Builder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    // Connections for `alpn` go to `handler`. A later entry for the same ALPN replaces the earlier.
    Builder& accept(std::string alpn, std::shared_ptr<ConnectionHandler> handler);
    // Starts accepting.
    Router spawn();

  private:
    Endpoint endpoint_;
    std::map<std::string, std::shared_ptr<ConnectionHandler>> handlers_;
  };

  static Builder builder(Endpoint endpoint) { return Builder(std::move(endpoint)); }

  const Endpoint& endpoint() const;
  // Stops accepting, runs every handler's `shutdown` (one after another), closes the endpoint and
  // waits until every connection task has ended. Safe to call more than once and from several
  // tasks; all of them return once the first shutdown is complete.
  asio::awaitable<void> shutdown();
  bool is_shutdown() const;

private:
  explicit Router(std::shared_ptr<detail::RouterState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::RouterState> state_;
};

}  // namespace kivo::net
