/*
 * Opens a bidirectional QUIC stream for a requester and returns both halves behind the stream
 * traits, or an I/O error.
 */
#include "blobs/src/util/stream/quic.hpp"

#include "net/error.hpp"

namespace kivo::blobs {

asio::awaitable<io::Result<StreamPair>> QuicConnection::open_stream_pair() {
  auto stream = co_await connection_.open_bi();
  if (!stream) co_return std::unexpected(net::StreamError::lost(std::move(stream.error())).to_io());
  co_return to_stream_pair(std::move(*stream));
}

}  // namespace kivo::blobs
