#pragma once
// Reading one WebSocket message into a buffer the caller owns, for both ends of the relay.
//
// Beast's message read into a dynamic buffer grows it step by step (zero-filling and copying
// as it goes) and so costs an allocation or more per message; the relay's messages are bounded
// by relay_max_frame_size, so one buffer of that size, kept across messages, holds any of them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

namespace kivo::net {

// Reads the next whole message into `buffer`; returns its size. A message that does not fit
// fails with websocket::error::message_too_big (the stream's own read_message_max, set to the
// same bound, normally refuses it first, from the frame header).
template <class Ws>
boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_ws_message(Ws& ws, std::span<uint8_t> buffer) {
  constexpr auto nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);
  size_t total = 0;
  for (;;) {
    if (total == buffer.size()) {
      boost::system::error_code too_big = boost::beast::websocket::error::message_too_big;
      co_return std::tuple(too_big, total);
    }
    auto room = boost::asio::buffer(buffer.data() + total, buffer.size() - total);
    auto [ec, n] = co_await ws.async_read_some(room, nothrow);
    total += n;
    if (ec) co_return std::tuple(ec, total);
    if (ws.is_message_done()) co_return std::tuple(boost::system::error_code(), total);
  }
}

}  // namespace kivo::net
