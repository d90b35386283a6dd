#pragma once
// `kivo::Error`: the error of the transfer library and the programs. A chain of context texts,
// outermost first, around a root cause that may be any typed error (an io::Error, a store or
// fetch error, a transfer error such as "not listed"). Adding context never replaces the error:
// callers still recognise the root, or any typed error on the way, with is<T>() / find<T>().
//
//   kivo::Outcome<Store> open_store(const fs::path& dir) {
//     auto store = kivo::context(FsStore::load(dir), "could not open the store");
//     ...
//   }
//   if (err.is<NotListed>()) ...               // sees through every context
//   err.message()           -> "could not open the store"
//   err.report()            -> "could not open the store: permission denied"
//   err.report_multiline()  -> the "Caused by:" block the command line prints
//
// Copying an Error is cheap (one shared pointer); contexts share the chain below them, and the
// chain is immutable, so errors may be passed between threads freely.
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/error_format.hpp"

namespace kivo {

namespace detail {

// One context text in front of an inner error.
class ContextError final : public ErrorValue {
public:
  ContextError(std::string text, AnyError inner) : text_(std::move(text)), inner_(std::move(inner)) {}
  std::string message() const override { return text_; }
  const ErrorValue* source() const override { return inner_.get(); }

private:
  std::string text_;
  AnyError inner_;  // never empty
};

}  // namespace detail

class Error {
public:
  // An error whose root cause is a typed error; its own sources come along unchanged.
  template <class E>
    requires std::is_base_of_v<ErrorValue, std::decay_t<E>>
  Error(E&& root) : head_(std::forward<E>(root)) {}
  // A boxed error, which may itself be a chain made by another Error (it is taken over as it
  // is). An empty AnyError is a programming error; it becomes the text "unknown error" rather
  // than a chain without a head.
  Error(AnyError error);
  // An error that is only a text, with no type of its own.
  static Error msg(std::string text);

  // This error with `text` as its new outermost context.
  Error context(std::string text) const&;
  Error context(std::string text) &&;

  // The outermost text.
  std::string message() const { return head_.message(); }
  // Every text of the chain, outermost first, each once (see ErrorValue::chain).
  std::vector<std::string> chain() const { return head_->chain(); }
  // The one-line form: "outer: cause: cause".
  std::string report() const { return head_.report(); }
  // The form the command line prints after "Error: ": the outermost text and, when there are
  // causes, an empty line, "Caused by:" and one line per cause: indented by four spaces when
  // there is one, numbered from 0 ("    0: ", the number right-aligned in five columns) when
  // there are more. A cause's further lines are indented to its text (four or seven spaces).
  std::string report_multiline() const;

  // The first error of type E in the chain, outermost first, or nullptr.
  template <class E> const E* find() const { return head_.find<E>(); }
  template <class E> bool is() const { return head_.is<E>(); }
  // The innermost error that is not a context text: what the chain was built around.
  const ErrorValue& root() const;
  // The whole chain as a boxed error, e.g. as the source of another typed error.
  const AnyError& any() const { return head_; }

private:
  AnyError head_;  // never empty
};

template <class T = void> using Outcome = std::expected<T, Error>;

// A failed Outcome with a text as its error: `return kivo::fail("no files to send");`.
inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error::msg(std::move(text)));
}

namespace detail {

template <class R> struct IsExpected : std::false_type {};
template <class T, class E> struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class R>
concept ExpectedResult = IsExpected<std::remove_cvref_t<R>>::value;

template <class R, class F> auto add_context(R&& result, F&& make_text) {
  using Plain = std::remove_cvref_t<R>;
  using T = typename Plain::value_type;
  using Out = Outcome<T>;
  if (result.has_value()) {
    if constexpr (std::is_void_v<T>)
      return Out();
    else
      return Out(std::in_place, *std::forward<R>(result));
  }
  return Out(std::unexpect, Error(std::forward<R>(result).error()).context(std::string(make_text())));
}

}  // namespace detail

// The result with `text` added in front of its error when it failed; a success passes through.
// The error may be any typed error, an AnyError or an Error. The text is copied only on failure.
template <detail::ExpectedResult R> auto context(R&& result, std::string_view text) {
  return detail::add_context(std::forward<R>(result), [&] { return text; });
}

// As context(), with the text built only on failure: `with_context(r, [&] { return fmt::format(
// "could not read {}", path); })`.
template <detail::ExpectedResult R, std::invocable F> auto with_context(R&& result, F&& make_text) {
  return detail::add_context(std::forward<R>(result), std::forward<F>(make_text));
}

}  // namespace kivo

template <> struct fmt::formatter<kivo::Error> : kivo::detail::ErrorFormatSpec {
  auto format(const kivo::Error& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.report() : e.message());
  }
};
