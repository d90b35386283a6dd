/*
 * Carries out the public calls on a connection through the strand-bound state behind it. Each
 * awaiting call builds an attempt, which tries once and returns nullopt when it must wait, and a
 * park step, which leaves the operation in one of the connection's waiter lists; async_attempt
 * runs them with the endpoint's strand. Plain getters read fixed or published values instead, and
 * closing publishes its reason first and then posts the real work to the strand.
 */
#include "net/connection.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "net/detail/endpoint_state.hpp"

namespace kivo::net {

using detail::ConnectionAnchor;
using detail::ConnectionState;
using detail::OpBase;
using detail::StreamState;

namespace {

// Result handed to async_attempt for a cancelled wait. It has the kind LocallyClosed and code 0,
// so the text tells it from a real local close.
ConnectionError cancelled_error() {
  return ConnectionError(ConnectionError::Kind::LocallyClosed, 0, "the operation was cancelled");
}

}  // namespace

// state_ reads anchor_, not the moved-from parameter, which relies on anchor_ being declared first
// in the class.
Connection::Connection(std::shared_ptr<ConnectionAnchor> anchor)
    : anchor_(std::move(anchor)), state_(anchor_->conn.get()) {}

uint64_t Connection::stable_id() const { return state_->stable_id(); }
const EndpointId& Connection::remote_id() const { return state_->remote_id(); }
const std::string& Connection::alpn() const { return state_->alpn(); }
bool Connection::is_dialler() const { return state_->is_client(); }

asio::awaitable<Result<BiStream, ConnectionError>> Connection::open_bi() {
  // The coroutine works on its own anchor from here on, so the connection outlives the handle it
  // was called on.
  auto anchor = anchor_;
  using R = Result<std::shared_ptr<StreamState>, ConnectionError>;
  auto attempt = [anchor]() -> std::optional<R> {
    bool blocked = false;
    auto r = anchor->conn->try_open_bi(blocked);
    if (!r) return std::unexpected(r.error());
    // A blocked open comes back as a success holding a null stream, so this test must precede the
    // use of the result.
    if (blocked) return std::nullopt;
    return *r;
  };
  auto park = [anchor](std::shared_ptr<OpBase> op) { anchor->conn->open_waiters.push_back(std::move(op)); };
  R r = co_await detail::async_attempt<R>(anchor->conn->endpoint().strand, asio::use_awaitable, std::move(attempt),
                                          std::move(park), +[]() -> R { return std::unexpected(cancelled_error()); });
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Both halves share one StreamState, and each holds the anchor, so either half keeps the
  // connection open.
  co_return BiStream{SendStream(anchor, *r), RecvStream(anchor, *r)};
}

asio::awaitable<Result<BiStream, ConnectionError>> Connection::accept_bi() {
  auto anchor = anchor_;
  using R = Result<std::shared_ptr<StreamState>, ConnectionError>;
  auto attempt = [anchor]() -> std::optional<R> {
    auto& c = *anchor->conn;
    // Failure is tested before the queue: once the connection has failed, streams still waiting
    // there are not handed out.
    if (auto f = c.failure()) return std::unexpected(*f);
    if (auto s = c.pop_incoming_stream()) return s;
    return std::nullopt;
  };
  auto park = [anchor](std::shared_ptr<OpBase> op) { anchor->conn->accept_waiters.push_back(std::move(op)); };
  R r = co_await detail::async_attempt<R>(anchor->conn->endpoint().strand, asio::use_awaitable, std::move(attempt),
                                          std::move(park), +[]() -> R { return std::unexpected(cancelled_error()); });
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return BiStream{SendStream(anchor, *r), RecvStream(anchor, *r)};
}

void Connection::close(uint64_t code, std::string_view reason) {
  // Published at once so that close_reason() answers right after this call, before the strand has
  // run close_local.
  state_->publish_local_close(code, reason);
  // The lambda owns a copy of the reason, since the caller's view may be gone when the strand gets
  // to it.
  asio::post(state_->endpoint().strand,
             [anchor = anchor_, code, reason = std::string(reason)] { anchor->conn->close_local(code, reason); });
}

std::optional<ConnectionError> Connection::close_reason() const { return state_->published_close_reason(); }

asio::awaitable<ConnectionError> Connection::closed() {
  auto anchor = anchor_;
  using R = ConnectionError;
  auto attempt = [anchor]() -> std::optional<R> { return anchor->conn->failure(); };
  auto park = [anchor](std::shared_ptr<OpBase> op) { anchor->conn->closed_waiters.push_back(std::move(op)); };
  co_return co_await detail::async_attempt<R>(anchor->conn->endpoint().strand, asio::use_awaitable,
                                              std::move(attempt), std::move(park), +[]() -> R { return cancelled_error(); });
}

std::vector<PathInfo> Connection::paths() const { return state_->published_paths(); }
std::optional<uint64_t> Connection::selected_path() const { return state_->published_selected(); }
std::optional<PathAddr> Connection::remote_address() const { return state_->published_remote(); }

const std::string& Incoming::alpn() const { return anchor_->conn->alpn(); }
std::optional<PathAddr> Incoming::remote_address() const { return anchor_->conn->published_remote(); }

asio::awaitable<Result<Connection, ConnectionError>> Incoming::handshake() {
  auto anchor = anchor_;
  using R = Result<bool, ConnectionError>;
  auto attempt = [anchor]() -> std::optional<R> {
    auto& c = *anchor->conn;
    if (auto f = c.failure()) return std::unexpected(*f);
    if (c.phase() == ConnectionState::Phase::Established) return true;
    return std::nullopt;
  };
  auto park = [anchor](std::shared_ptr<OpBase> op) { anchor->conn->handshake_waiters.push_back(std::move(op)); };
  R r = co_await detail::async_attempt<R>(anchor->conn->endpoint().strand, asio::use_awaitable, std::move(attempt),
                                          std::move(park), +[]() -> R { return std::unexpected(cancelled_error()); });
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The new Connection shares this anchor, so the Incoming can be dropped afterwards without
  // ending the connection.
  co_return Connection(anchor);
}

void Incoming::refuse(uint64_t code, std::string_view reason) {
  anchor_->conn->publish_local_close(code, reason);
  asio::post(anchor_->conn->endpoint().strand,
             [anchor = anchor_, code, reason = std::string(reason)] { anchor->conn->close_local(code, reason); });
}

}  // namespace kivo::net
