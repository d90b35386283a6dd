/*
 * Turns a channel failure's kind into text and, for callers that work with I/O errors, into an
 * io::Error.
 */
#include "base/rpc/error.hpp"

namespace kivo::rpc {

std::string RpcError::message() const {
  switch (kind_) {
    case RpcErrorKind::Start: return "could not start the request";
    case RpcErrorKind::Send: return "could not send: the receiving end is closed";
    case RpcErrorKind::StreamRecv: return "could not receive from the reply stream";
    case RpcErrorKind::OneshotRecv: return "the reply channel closed without a reply";
    case RpcErrorKind::Write: return "write failed";
  }
  // Reached for a kind value outside the enumerators.
  return "request channel failed";
}

io::Error RpcError::to_io_error() const {
  // A Write kind holding no stored error falls through to BrokenPipe.
  if (kind_ == RpcErrorKind::Write && io_) return *io_;
  return io::Error(io::ErrorKind::BrokenPipe, message());
}

}  // namespace kivo::rpc
