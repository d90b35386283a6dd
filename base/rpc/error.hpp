#pragma once
// `RpcError`: how an in-process request failed on its channels (as opposed to the serving side
// answering with an error of its own).
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kivo::rpc {

enum class RpcErrorKind {
  Start,        // the request could not be started
  Send,         // a message could not be queued: the receiving end is gone (also the request
                // itself, when the serving task has stopped)
  StreamRecv,   // receiving from a reply stream failed
  OneshotRecv,  // the one-shot reply channel closed without a reply
  Write,        // writing failed with an I/O error
};

class RpcError final : public ErrorValue {
public:
  static RpcError start() { return RpcError(RpcErrorKind::Start); }
  static RpcError send() { return RpcError(RpcErrorKind::Send); }
  static RpcError stream_recv() { return RpcError(RpcErrorKind::StreamRecv); }
  static RpcError oneshot_recv() { return RpcError(RpcErrorKind::OneshotRecv); }
  static RpcError write(io::Error e) {
    RpcError r(RpcErrorKind::Write);
    r.io_ = std::move(e);
    return r;
  }

  RpcErrorKind kind() const noexcept { return kind_; }
  std::string message() const override;
  // The I/O error of a write failure.
  const ErrorValue* source() const override { return io_ ? &*io_ : nullptr; }

  // The I/O form: the other end being gone is kind BrokenPipe (with this error's message); a
  // write failure is its own I/O error.
  io::Error to_io_error() const;

private:
  explicit RpcError(RpcErrorKind kind) : kind_(kind) {}
  RpcErrorKind kind_;
  std::optional<io::Error> io_;
};

}  // namespace kivo::rpc
