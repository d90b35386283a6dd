#pragma once
// The logging span that store requests carry from the caller to the task that serves them. Tasks
// started while a span is current run inside it (base/async/task.hpp); `SpanScope` makes a
// carried span current for the duration of a scope, so that what is started in it inherits it.
#include <utility>

#include "base/log/current.hpp"

namespace kivo::blobs::store::util {

using SpanRef = log::detail::SpanRef;

// The span current on this thread (in this task); null for none.
inline SpanRef current_span() { return log::detail::current_span_slot(); }

class SpanScope {
public:
  explicit SpanScope(SpanRef span) : saved_(std::exchange(log::detail::current_span_slot(), std::move(span))) {}
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;
  ~SpanScope() { log::detail::current_span_slot() = std::move(saved_); }

private:
  SpanRef saved_;
};

}  // namespace kivo::blobs::store::util
