#pragma once
// Error vocabulary shared by every module: a polymorphic error value that can sit in a chain of
// causes, a cheap shared handle to one (`AnyError`), and the I/O error used by every stream and
// file operation. Fallible functions return `Result<T>` (= std::expected<T, E>).
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace kivo {

// Base of every error that can be boxed into an `AnyError` and reported as a chain.
class ErrorValue {
public:
  virtual ~ErrorValue() = default;
  // The error's own text, without its causes.
  virtual std::string message() const = 0;
  // The next error in the chain, or nullptr. Owned by this error.
  virtual const ErrorValue* source() const { return nullptr; }
  // True when message() already shows the source's message (a wrapper that forwards its
  // source's text, or a text such as "open: {}" filled with it). Reports then leave the
  // source's own message out instead of printing it twice; the source stays in the chain, so
  // finding an error by type still sees it.
  virtual bool message_includes_source() const { return false; }
  // The texts of the chain, this error's first, each shown once.
  std::vector<std::string> chain() const;
  // "message: cause: cause"
  std::string report() const;
};

// A shared, immutable, type-erased error. Never empty once constructed from an error.
class AnyError {
public:
  AnyError() = default;
  template <class E>
    requires std::is_base_of_v<ErrorValue, std::decay_t<E>>
  AnyError(E&& e) : value_(std::make_shared<const std::decay_t<E>>(std::forward<E>(e))) {}
  explicit AnyError(std::shared_ptr<const ErrorValue> v) : value_(std::move(v)) {}
  // A plain text error with no type of its own.
  static AnyError msg(std::string text);

  const ErrorValue* get() const { return value_.get(); }
  const ErrorValue& operator*() const { return *value_; }
  const ErrorValue* operator->() const { return value_.get(); }
  explicit operator bool() const { return value_ != nullptr; }
  std::string message() const { return value_ ? value_->message() : std::string(); }
  std::string report() const { return value_ ? value_->report() : std::string(); }

  // The first error of type E in the chain (this one first), or nullptr.
  template <class E> const E* find() const {
    for (const ErrorValue* e = value_.get(); e; e = e->source())
      if (auto* hit = dynamic_cast<const E*>(e)) return hit;
    return nullptr;
  }
  template <class E> bool is() const { return find<E>() != nullptr; }

private:
  std::shared_ptr<const ErrorValue> value_;
};

// An error that is only a text.
class TextError final : public ErrorValue {
public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
private:
  std::string text_;
};

namespace io {

enum class ErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  NotConnected,
  AlreadyExists,
  BrokenPipe,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  ResourceBusy,
  StorageFull,
  CrossesDevices,
  OutOfMemory,
  Other,
};

// The standard text of a kind, e.g. "unexpected end of file", "resource busy".
std::string_view kind_text(ErrorKind kind);
// Maps an errno value to its kind (ENOENT -> NotFound, ENOSPC -> StorageFull, EXDEV -> CrossesDevices ...).
ErrorKind kind_from_errno(int err);

// An I/O failure: a kind, an optional message and an optional source.
// Displays as the message when there is one, else as the kind's text.
class Error final : public ErrorValue {
public:
  Error() : kind_(ErrorKind::Other) {}
  explicit Error(ErrorKind kind) : kind_(kind) {}
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message, AnyError source)
      : kind_(kind), message_(std::move(message)), source_(std::move(source)) {}
  // Shorthand for kind Other with a message.
  static Error other(std::string message) { return Error(ErrorKind::Other, std::move(message)); }
  // From an errno value: "No such file or directory (os error 2)", with the matching kind.
  static Error from_errno(int err);
  static Error from_errno(int err, std::string_view context);  // "context: No such file ... (os error 2)"
  static Error from_error_code(const std::error_code& ec);

  ErrorKind kind() const { return kind_; }
  // errno when this error came from the OS, else 0.
  int os_error() const { return os_error_; }
  bool has_message() const { return !message_.empty(); }
  std::string message() const override;
  const ErrorValue* source() const override { return source_.get(); }
  const AnyError& any_source() const { return source_; }

private:
  ErrorKind kind_;
  int os_error_ = 0;
  std::string message_;
  AnyError source_;
};

template <class T> using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string message = {}) {
  return std::unexpected(Error(kind, std::move(message)));
}

}  // namespace io

template <class T, class E = AnyError> using Result = std::expected<T, E>;

}  // namespace kivo
