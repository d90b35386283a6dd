#pragma once
// fmt support for errors: "{}" prints the error's own message, "{:#}" the whole chain
// ("message: cause: cause"), as log lines such as "task failed: {:#}" want.
#include <fmt/format.h>

#include <type_traits>

#include "base/error.hpp"

namespace kivo::detail {

// Parses an empty spec or "#".
struct ErrorFormatSpec {
  bool alternate = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error");
    return it;
  }
};

}  // namespace kivo::detail

template <class E>
struct fmt::formatter<E, char, std::enable_if_t<std::is_base_of_v<kivo::ErrorValue, E>>>
    : kivo::detail::ErrorFormatSpec {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.report() : e.message());
  }
};

template <> struct fmt::formatter<kivo::AnyError> : kivo::detail::ErrorFormatSpec {
  auto format(const kivo::AnyError& e, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.report() : e.message());
  }
};
