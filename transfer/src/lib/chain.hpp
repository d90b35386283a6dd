#pragma once
// The transfer library's error: a chain of context texts, outermost first, around a root error
// that may be typed (NotListed, NotCounted, an io::Error ...). Context is added, never swapped
// in: callers still find typed errors beneath it with is<T>() / find<T>().
#include "base/error.hpp"

#include <expected>
#include <string>
#include <vector>

namespace kivo::transfer {

namespace detail {
class Context final : public ErrorValue {
public:
  Context(std::string text, AnyError inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string message() const override { return text_; }
  const ErrorValue* source() const override { return inner_.get(); }
private:
  std::string text_;
  AnyError inner_;
};
}  // namespace detail

class Error {
public:
  template <class E>
    requires std::is_base_of_v<ErrorValue, std::decay_t<E>>
  Error(E&& root) : head_(std::forward<E>(root)) {}
  explicit Error(AnyError error) : head_(error ? std::move(error) : AnyError::msg("unknown error")) {}
  static Error msg(std::string text) { return Error(TextError(std::move(text))); }

  // This error under a new outermost text.
  Error context(std::string text) const { return Error(detail::Context(std::move(text), head_)); }

  std::string message() const { return head_.message(); }
  // Every text, outermost first.
  std::vector<std::string> chain() const;
  // "outer: cause: cause"
  std::string report() const { return head_.report(); }
  // The outermost text, then "Caused by:" and the causes, as the command line prints errors.
  std::string report_multiline() const;

  template <class E> const E* find() const { return head_.find<E>(); }
  template <class E> bool is() const { return head_.is<E>(); }
  const AnyError& any() const { return head_; }

private:
  AnyError head_;
};

template <class T = void> using Outcome = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::msg(std::move(text))); }

}  // namespace kivo::transfer
