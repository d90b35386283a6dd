#pragma once
// The stream traits over the QUIC layer's streams and connections. Thin: each operation forwards
// to the QUIC stream, whose errors already follow the traits' rules (an end before the first byte
// of an exact read is UnexpectedEof, an end inside it InvalidData; closed halves NotConnected).
//
//   auto conn = std::make_shared<QuicConnection>(connection);   // for the fetch state machine
//   auto pair = to_stream_pair(std::move(*co_await connection.accept_bi()));  // serving side
#include <memory>

#include "blobs/src/util/stream.hpp"
#include "net/connection.hpp"
#include "net/stream.hpp"

namespace kivo::blobs {

class QuicSendStream final : public SendStream {
public:
  explicit QuicSendStream(net::SendStream inner) : inner_(std::move(inner)) {}

  asio::awaitable<io::Result<void>> send_bytes(Bytes data) override { return inner_.write(std::move(data)); }
  asio::awaitable<io::Result<void>> finish() override { return inner_.finish(); }
  asio::awaitable<io::Result<void>> reset(ApplicationErrorCode code) override { return inner_.reset(code); }
  asio::awaitable<io::Result<std::optional<ApplicationErrorCode>>> stopped() override { return inner_.stopped(); }

  net::SendStream& inner() { return inner_; }

private:
  net::SendStream inner_;
};

class QuicRecvStream final : public RecvStream {
public:
  explicit QuicRecvStream(net::RecvStream inner) : inner_(std::move(inner)) {}

  asio::awaitable<io::Result<size_t>> read(std::span<uint8_t> buffer) override { return inner_.read(buffer); }
  asio::awaitable<io::Result<void>> stop(ApplicationErrorCode code) override { return inner_.stop(code); }
  asio::awaitable<io::Result<void>> recv_exact(std::span<uint8_t> buffer) override { return inner_.read_exact(buffer); }
  asio::awaitable<io::Result<Bytes>> recv_bytes_exact(size_t n) override { return inner_.read_bytes_exact(n); }
  // `recv_bytes` stays the traits' own: the QUIC stream's sets aside all n bytes up front, and n
  // may come from a peer (a length prefix).

  net::RecvStream& inner() { return inner_; }

private:
  net::RecvStream inner_;
};

// Both halves of a QUIC bidirectional stream behind the traits.
inline StreamPair to_stream_pair(net::BiStream stream) {
  return StreamPair{std::make_unique<QuicSendStream>(std::move(stream.send)),
                    std::make_unique<QuicRecvStream>(std::move(stream.recv))};
}

// A QUIC connection as the requester's stream opener. Shares the connection with every other
// handle of it.
class QuicConnection final : public GetStreamPair {
public:
  explicit QuicConnection(net::Connection connection) : connection_(std::move(connection)) {}

  // A failure to open is the connection's end as the I/O error of a lost stream (ConnectionReset,
  // TimedOut for a time-out), with the connection error as its source.
  asio::awaitable<io::Result<StreamPair>> open_stream_pair() override;

  const net::Connection& connection() const { return connection_; }

private:
  net::Connection connection_;
};

}  // namespace kivo::blobs
