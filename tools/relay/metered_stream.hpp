#pragma once
// A stream layer under the WebSocket that counts the bytes each connection reads off the wire
// between two complete messages. The WebSocket layer works through frames that carry no payload
// (empty continuation fragments) inside its own read, without ever handing the relay a message
// to charge, so a client could keep the relay busy for free; the meter ends such a read once a
// message has taken far more wire bytes than any message the relay accepts can need.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace kivo::relay {

// Shared by a connection's stream layer (which adds) and its message loop (which resets once a
// message is complete and takes out what control frames it has charged on its own).
struct WireMeter {
  explicit WireMeter(size_t limit) : limit(limit) {}
  // Wire bytes read since the last complete message; the read fails once it passes `limit`.
  size_t since_message = 0;
  size_t limit;
  bool tripped = false;

  void message_done() { since_message = 0; }
  void excuse(size_t bytes) { since_message -= std::min(since_message, bytes); }
};

// `Next` is a beast::tcp_stream (or another stream with its `socket()`); TLS goes above this layer,
// so the meter counts the bytes as they travel.
template <class Next> class MeteredStream {
public:
  using next_layer_type = Next;
  // What the TLS layer above asks for.
  using lowest_layer_type = typename Next::socket_type;
  using executor_type = typename Next::executor_type;

  MeteredStream(Next next, std::shared_ptr<WireMeter> meter) : next_(std::move(next)), meter_(std::move(meter)) {}
  MeteredStream(MeteredStream&&) = default;
  MeteredStream& operator=(MeteredStream&&) = default;

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  lowest_layer_type& lowest_layer() { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const { return next_.socket(); }
  executor_type get_executor() { return next_.get_executor(); }

  template <class MutableBuffers, class Token> auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [this, buffers, started = false](auto& self, boost::system::error_code ec = {}, size_t n = 0) mutable {
          if (!started) {
            started = true;
            next_.async_read_some(buffers, std::move(self));
            return;
          }
          meter_->since_message += n;
          if (!ec && meter_->since_message > meter_->limit) {
            meter_->tripped = true;
            ec = boost::asio::error::connection_aborted;
          }
          self.complete(ec, n);
        },
        token, next_);
  }

  template <class ConstBuffers, class Token> auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  friend void teardown(boost::beast::role_type role, MeteredStream& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, MeteredStream& stream, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_, std::forward<Handler>(handler));
  }

private:
  Next next_;
  std::shared_ptr<WireMeter> meter_;
};

}  // namespace kivo::relay
