#include "net/error.hpp"

#include <fmt/format.h>

#include "base/printable.hpp"

namespace kivo::net {

namespace {

// Names of the TLS alerts a handshake between two endpoints can end with.
std::string_view alert_name(uint64_t alert) {
  switch (alert) {
    case 40: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 46: return "certificate unknown";
    case 48: return "unknown CA";
    case 50: return "decode error";
    case 51: return "decrypt error";
    case 70: return "protocol version";
    case 80: return "internal error";
    case 109: return "missing extension";
    case 116: return "certificate required";
    case 120: return "no application protocol";
    default: return "alert";
  }
}

std::string describe_transport(uint64_t code, const std::string& reason) {
  std::string what;
  if (code >= 0x100 && code <= 0x1ff) {
    what = fmt::format("TLS handshake failed ({} {})", alert_name(code - 0x100), code - 0x100);
  } else {
    what = fmt::format("transport error {:#x}", code);
  }
  if (!reason.empty()) what += ": " + reason;
  return what;
}

}  // namespace

std::string ConnectionError::message() const {
  // The reason comes from the peer (or from a library quoting the peer): it is shown escaped so
  // that it cannot move the cursor or recolour the terminal it is printed on. `reason()` stays
  // as sent, for callers that compare it.
  const std::string reason = printable(reason_);
  switch (kind_) {
    case Kind::ApplicationClosed:
      return reason.empty() ? fmt::format("closed by peer: {}", code_) : fmt::format("closed by peer: {}: {}", code_, reason);
    case Kind::LocallyClosed:
      return "closed";
    case Kind::TransportError:
      return (remote_ ? "aborted by peer: " : "connection failed: ") + describe_transport(code_, reason);
    case Kind::TimedOut:
      return reason.empty() ? "timed out" : "timed out: " + reason;
    case Kind::Reset:
      return "reset by peer";
    case Kind::Unreachable:
      return reason.empty() ? "unreachable" : reason;
  }
  return "connection error";
}

std::string StreamError::message() const {
  switch (kind_) {
    case Kind::Reset: return fmt::format("stream reset by peer: error {}", code_.value_or(0));
    case Kind::Stopped:
      return code_ ? fmt::format("stream stopped by peer: error {}", *code_) : std::string("stream stopped by peer");
    case Kind::ConnectionLost: return "connection lost";
    case Kind::Closed: return "stream already closed";
  }
  return "stream error";
}

io::Error StreamError::to_io() const {
  io::ErrorKind kind = io::ErrorKind::Other;
  switch (kind_) {
    case Kind::Reset: kind = io::ErrorKind::ConnectionReset; break;
    case Kind::Stopped: kind = io::ErrorKind::BrokenPipe; break;
    case Kind::ConnectionLost:
      kind = connection_ && connection_->kind() == ConnectionError::Kind::TimedOut ? io::ErrorKind::TimedOut
                                                                                  : io::ErrorKind::ConnectionReset;
      break;
    case Kind::Closed: kind = io::ErrorKind::NotConnected; break;
  }
  // The kind names the failure; the stream error behind it carries the detail.
  return io::Error(kind, std::string(), AnyError(*this));
}

const StreamError* stream_error(const io::Error& error) { return error.any_source().find<StreamError>(); }

std::optional<uint64_t> reset_code(const io::Error& error) {
  if (auto* e = stream_error(error); e && e->kind() == StreamError::Kind::Reset) return e->code();
  return std::nullopt;
}

std::optional<uint64_t> stop_code(const io::Error& error) {
  if (auto* e = stream_error(error); e && e->kind() == StreamError::Kind::Stopped) return e->code();
  return std::nullopt;
}

}  // namespace kivo::net
