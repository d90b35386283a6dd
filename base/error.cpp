/*
 * Turns error chains into text and operating system error numbers into typed I/O errors. chain()
 * follows source() from the outermost error, and report() joins its texts with colons. For an
 * errno value, kind_from_errno() picks the kind and strerror the text, while message() falls back
 * on the kind's text when no message is set.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace kivo {

std::vector<std::string> ErrorValue::chain() const {
  std::vector<std::string> out{message()};
  // Tells whether the previous error already showed the next one's text. For A, B, C where only A
  // includes its source, B is left out, the flag turns false and C is added, giving A and C.
  bool shown = message_includes_source();
  for (const ErrorValue* e = source(); e; e = e->source()) {
    if (!shown) out.push_back(e->message());
    shown = e->message_includes_source();
  }
  return out;
}

std::string ErrorValue::report() const {
  auto texts = chain();
  // chain() starts with this error's own message, so index 0 exists even without a source.
  std::string out = texts[0];
  for (size_t i = 1; i < texts.size(); ++i) {
    out += ": ";
    out += texts[i];
  }
  return out;
}

AnyError AnyError::msg(std::string text) { return AnyError(TextError(std::move(text))); }

namespace io {

std::string_view kind_text(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::ConnectionRefused: return "connection refused";
    case ErrorKind::ConnectionReset: return "connection reset";
    case ErrorKind::NotConnected: return "not connected";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::BrokenPipe: return "broken pipe";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::ResourceBusy: return "resource busy";
    case ErrorKind::StorageFull: return "no storage space";
    case ErrorKind::CrossesDevices: return "cross-device link or rename";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::Other: return "other error";
  }
  // Reached only when the value matches no enumerator.
  return "other error";
}

ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES: case EPERM: return ErrorKind::PermissionDenied;
    case ECONNREFUSED: return ErrorKind::ConnectionRefused;
    case ECONNRESET: return ErrorKind::ConnectionReset;
    case ENOTCONN: return ErrorKind::NotConnected;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EPIPE: return ErrorKind::BrokenPipe;
    // EWOULDBLOCK has the same value as EAGAIN on Linux, so it lands here too.
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS: case EOPNOTSUPP: return ErrorKind::Unsupported;
    case EBUSY: return ErrorKind::ResourceBusy;
    case ENOSPC: case EDQUOT: return ErrorKind::StorageFull;
    case EXDEV: return ErrorKind::CrossesDevices;
    case ENOMEM: return ErrorKind::OutOfMemory;
    default: return ErrorKind::Other;
  }
}

Error Error::from_errno(int err) {
  Error e(kind_from_errno(err), std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  e.os_error_ = err;
  return e;
}

// Building on the plain form keeps the kind and os_error_; only the text changes.
Error Error::from_errno(int err, std::string_view context) {
  Error e = from_errno(err);
  e.message_ = std::string(context) + ": " + e.message_;
  return e;
}

Error Error::from_error_code(const std::error_code& ec) {
  // Only these two categories are read as errno values. Another category numbers its errors in its
  // own way, so it keeps just its text, with kind Other and os_error() 0.
  if (ec.category() == std::generic_category() || ec.category() == std::system_category())
    return from_errno(ec.value());
  return Error(ErrorKind::Other, ec.message());
}

std::string Error::message() const {
  if (!message_.empty()) return message_;
  return std::string(kind_text(kind_));
}

}  // namespace io
}  // namespace kivo
