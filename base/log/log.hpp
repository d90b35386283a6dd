#pragma once
// Structured logging: records with a level and a target, printed inside the chain of current
// spans. Nothing is printed until a program switches logging on (base/log/setup.hpp); until then,
// and for every level the filter leaves out, a call costs an atomic load and formats nothing.
//
//   static kivo::log::Target kLog{"oruk_blobs::store::fs"};
//   kivo::log::trace(kLog, "persist {} due to {}", hash, cause);
//   kivo::log::error(kLog, "task failed: {}", error.report());
//
// Never log secrets (tokens, keys); strip control characters from peer-supplied names first.
#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/log/level.hpp"
#include "base/log/span.hpp"
#include "base/log/target.hpp"

namespace kivo::log {

// An argument built only when its record is printed, for arguments that cost something to make
// (a debug form of a request, say) on paths taken thousands of times a second:
//   log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
template <class F> struct Lazy {
  F make;
};
template <class F> Lazy<F> lazy(F make) { return Lazy<F>{std::move(make)}; }

namespace detail {
// Prints one record (already filtered) with the current span chain.
void write(const Target& target, Level level, std::string_view message);
}  // namespace detail

template <class... A>
void log(const Target& target, Level level, fmt::format_string<A...> format, A&&... args) {
  if (!target.enabled(level)) return;
  detail::write(target, level, fmt::format(format, std::forward<A>(args)...));
}
template <class... A> void trace(const Target& t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Trace, f, std::forward<A>(a)...);
}
template <class... A> void debug(const Target& t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Debug, f, std::forward<A>(a)...);
}
template <class... A> void info(const Target& t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Info, f, std::forward<A>(a)...);
}
template <class... A> void warn(const Target& t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Warn, f, std::forward<A>(a)...);
}
template <class... A> void error(const Target& t, fmt::format_string<A...> f, A&&... a) {
  log(t, Level::Error, f, std::forward<A>(a)...);
}

}  // namespace kivo::log

template <class F> struct fmt::formatter<kivo::log::Lazy<F>> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(const kivo::log::Lazy<F>& lazy, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", lazy.make());
  }
};
