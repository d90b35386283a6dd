/*
 * Keeps one span reference per thread, null until something assigns it.
 */
#include "base/log/current.hpp"

namespace kivo::log::detail {

SpanRef& current_span_slot() noexcept {
  thread_local SpanRef current;
  return current;
}

}  // namespace kivo::log::detail
