#pragma once
// The failures of the QUIC layer: why a connection ended (`ConnectionError`) and why a stream
// operation failed (`StreamError`). Stream operations report `io::Error`s whose source is a
// `StreamError`, so callers that only care about I/O kinds need nothing from this file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kivo::net {

class ConnectionError final : public ErrorValue {
public:
  enum class Kind {
    ApplicationClosed,  // the peer's application closed it with `code` and `reason`
    LocallyClosed,      // this side closed it (a close call, the last handle gone, the endpoint closed)
    TransportError,     // a protocol or TLS failure; `remote` tells who detected it
    TimedOut,           // no packet from the peer within the idle time-out, or no handshake in time
    Reset,              // the peer answered with a stateless reset: it has no state for us
    Unreachable,        // no address to send to, or the endpoint is closed
  };

  ConnectionError(Kind kind, uint64_t code = 0, std::string reason = {}, bool remote = false)
      : kind_(kind), code_(code), reason_(std::move(reason)), remote_(remote) {}

  static ConnectionError application_closed(uint64_t code, std::string reason) {
    return {Kind::ApplicationClosed, code, std::move(reason), true};
  }
  static ConnectionError locally_closed(uint64_t code, std::string reason) {
    return {Kind::LocallyClosed, code, std::move(reason), false};
  }
  static ConnectionError transport(uint64_t code, std::string reason, bool remote) {
    return {Kind::TransportError, code, std::move(reason), remote};
  }

  Kind kind() const { return kind_; }
  // The application code (ApplicationClosed, LocallyClosed) or the QUIC transport code
  // (TransportError; 0x100 + alert for TLS failures). 0 otherwise.
  uint64_t code() const { return code_; }
  // The reason text that came with the close, or a description of the failure.
  const std::string& reason() const { return reason_; }
  bool remote() const { return remote_; }
  std::string message() const override;

  friend bool operator==(const ConnectionError& a, const ConnectionError& b) {
    return a.kind_ == b.kind_ && a.code_ == b.code_ && a.reason_ == b.reason_ && a.remote_ == b.remote_;
  }

private:
  Kind kind_;
  uint64_t code_;
  std::string reason_;
  bool remote_;
};

class StreamError final : public ErrorValue {
public:
  enum class Kind {
    Reset,           // the peer reset the stream it was sending; `code` is its code
    Stopped,         // the peer stopped reading the stream we send; `code` is its code once known
    ConnectionLost,  // the connection ended; `connection` says why
    Closed,          // this side already finished, reset or stopped the stream
  };

  static StreamError reset(uint64_t code) { return StreamError(Kind::Reset, code, nullptr); }
  // QUIC tells the stop code along with the end of the whole stream; until the peer has also
  // ended its own half, a stop is known without its code.
  static StreamError stopped(std::optional<uint64_t> code) { return StreamError(Kind::Stopped, code, nullptr); }
  static StreamError lost(ConnectionError why) {
    return StreamError(Kind::ConnectionLost, std::nullopt, std::make_shared<const ConnectionError>(std::move(why)));
  }
  static StreamError closed() { return StreamError(Kind::Closed, std::nullopt, nullptr); }

  Kind kind() const { return kind_; }
  // The peer's code (Reset, Stopped); nullopt for a stop whose code is not known yet.
  std::optional<uint64_t> code() const { return code_; }
  // Why the connection ended (ConnectionLost only).
  const ConnectionError* connection() const { return connection_.get(); }
  std::string message() const override;
  const ErrorValue* source() const override { return connection_.get(); }

  // The I/O form every stream operation reports: Reset -> ConnectionReset, Stopped ->
  // BrokenPipe, ConnectionLost -> ConnectionReset (TimedOut for a time-out), Closed -> NotConnected.
  io::Error to_io() const;

private:
  StreamError(Kind kind, std::optional<uint64_t> code, std::shared_ptr<const ConnectionError> connection)
      : kind_(kind), code_(code), connection_(std::move(connection)) {}
  Kind kind_;
  std::optional<uint64_t> code_;
  std::shared_ptr<const ConnectionError> connection_;
};

// The stream failure behind an I/O error from a stream operation, if there is one.
const StreamError* stream_error(const io::Error& error);
// The peer's reset code when `error` says the peer reset the stream.
std::optional<uint64_t> reset_code(const io::Error& error);
// The peer's stop code when `error` says the peer stopped reading the stream and the code is known.
std::optional<uint64_t> stop_code(const io::Error& error);

}  // namespace kivo::net
