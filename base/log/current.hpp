#pragma once
// The span that running code is inside, one slot per thread. A thread-local alone cannot follow a
// task that resumes on another worker thread, so every task keeps its own copy and re-enters it
// around each step it runs (base/async/executor.hpp). The span type itself is in base/log/span.hpp.
#include <memory>

namespace kivo::log::detail {

struct SpanData;
// A shared, immutable span record; null is "no span".
using SpanRef = std::shared_ptr<const SpanData>;

// The calling thread's current span. Read and written only by the calling thread.
SpanRef& current_span_slot() noexcept;

}  // namespace kivo::log::detail
