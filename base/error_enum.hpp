#pragma once
// Error enumerations: one error type per enum, each variant with a fixed message, an optional
// source error and the call site where the value was made. A module declares its variants and
// their texts next to the enum and names the type:
//
//   enum class GetErrorKind { InitialNext, LocalFailure };
//   constexpr kivo::ErrorVariant error_variant(GetErrorKind kind) {
//     switch (kind) {
//       case GetErrorKind::InitialNext: return kivo::ErrorVariant::transparent("InitialNext");
//       case GetErrorKind::LocalFailure: return {"LocalFailure", "local failure"};
//     }
//     std::unreachable();
//   }
//   using GetError = kivo::ErrorEnum<GetErrorKind>;
//
//   return std::unexpected(GetError(GetErrorKind::LocalFailure, std::move(cause)));
//
// `error_variant` is found by argument-dependent lookup, so it lives in the enum's namespace; a
// switch (rather than an array) lets the compiler flag a variant without a text. Each
// ErrorEnum<Kind> is its own type, so AnyError::find<GetError>() picks it out of any chain.
// Variants with fields of their own (a node, a chunk number) derive from the template, store the
// field and override message().
#include <fmt/format.h>

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/error_format.hpp"

namespace kivo {

// How one variant of an error enumeration shows itself.
struct ErrorVariant {
  // The variant's name, for debug output ("NotFound").
  std::string_view name;
  // The fixed text. "{}" stands for the source's message ("open: {}"); without a source it is
  // left out.
  std::string_view message;
  // A transparent variant shows its source's text as its own: it only says which way the error
  // came, and reports print the text once.
  bool is_transparent = false;

  static constexpr ErrorVariant transparent(std::string_view name) { return {name, {}, true}; }
};

template <class Kind>
concept ErrorKindEnum = std::is_enum_v<Kind> && requires(Kind k) {
  { error_variant(k) } -> std::convertible_to<ErrorVariant>;
};

template <ErrorKindEnum Kind> class ErrorEnum : public ErrorValue {
public:
  using KindType = Kind;

  // `where` defaults to the place that builds the value: the caller's line, also when a derived
  // type inherits these constructors.
  explicit ErrorEnum(Kind kind, std::source_location where = std::source_location::current())
      : kind_(kind), where_(where) {}
  // An empty `source` means none.
  ErrorEnum(Kind kind, AnyError source, std::source_location where = std::source_location::current())
      : kind_(kind), source_(std::move(source)), where_(where) {}

  Kind kind() const { return kind_; }
  ErrorVariant variant() const { return error_variant(kind_); }
  const AnyError& any_source() const { return source_; }
  // Where the value was made (file, line, function).
  const std::source_location& location() const { return where_; }

  std::string message() const override {
    ErrorVariant v = variant();
    if (v.is_transparent) return source_ ? source_.message() : std::string(v.name);
    std::string_view text = v.message;
    auto hole = text.find("{}");
    if (hole == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, hole));
    if (source_) out += source_.message();
    out += text.substr(hole + 2);
    return out;
  }
  const ErrorValue* source() const override { return source_.get(); }
  bool message_includes_source() const override {
    if (!source_) return false;
    ErrorVariant v = variant();
    return v.is_transparent || v.message.find("{}") != std::string_view::npos;
  }

  // The structure form for logs: `Name { source: "chain of the source", meta: file:line }`.
  virtual std::string debug() const {
    std::string out(variant().name);
    out += " { ";
    if (source_) out += fmt::format("source: \"{}\", ", source_.report());
    out += fmt::format("meta: {}:{} }}", where_.file_name(), where_.line());
    return out;
  }

private:
  Kind kind_;
  AnyError source_;
  std::source_location where_;
};

}  // namespace kivo
