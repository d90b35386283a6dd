#pragma once
// Spans: named, levelled scopes with key=value fields that log records are printed inside of.
//
//   auto span = kivo::log::info_span(kLog, "import_bytes", kivo::log::kv("data", data.size()));
//   auto entered = span.enter();                      // for synchronous code
//   co_await kivo::log::instrument(span, import());   // for a coroutine, across its suspensions
//
// A span's parent is the span current where it is created, so spans nest. Tasks carry the span
// current when they were spawned and re-enter it on every resumption, on whatever thread
// (base/async/executor.hpp). A span whose level its target's filter does not let through is the
// empty span: creating it allocates nothing and entering it changes nothing, so records inside it
// nest under the enclosing span. Spans are immutable, cheap to copy and safe to share.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "base/log/current.hpp"
#include "base/log/level.hpp"
#include "base/log/target.hpp"

namespace kivo::log {

namespace detail {

struct SpanData {
  std::string target;
  std::string name;
  Level level;
  std::string fields;  // "key=value key=value", already formatted
  SpanRef parent;
};

}  // namespace detail

// One field of a span; the value is formatted with fmt only when the span is enabled.
template <class V> struct KeyValue {
  std::string_view key;
  const V& value;
};
template <class V> KeyValue<V> kv(std::string_view key, const V& value) { return {key, value}; }

class Span {
public:
  // The empty span.
  Span() = default;
  explicit Span(detail::SpanRef data) : data_(std::move(data)) {}

  // The span current on this thread (in this task), possibly empty.
  static Span current() { return Span(detail::current_span_slot()); }

  bool is_none() const noexcept { return !data_; }
  explicit operator bool() const noexcept { return static_cast<bool>(data_); }
  std::string_view name() const noexcept { return data_ ? std::string_view(data_->name) : ""; }
  std::string_view fields() const noexcept { return data_ ? std::string_view(data_->fields) : ""; }
  Level level() const noexcept { return data_ ? data_->level : Level::Off; }
  Span parent() const { return data_ ? Span(data_->parent) : Span(); }
  const detail::SpanRef& data() const noexcept { return data_; }

  // The chain from the outermost span to this one: "request{id=7}:import_bytes{data=5}".
  std::string chain() const;

  // Makes the span current until the guard is destroyed (then the previous one is current
  // again). Entering the empty span changes nothing.
  class Entered {
  public:
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered() {
      if (!mine_) return;
      detail::SpanRef& slot = detail::current_span_slot();
      // Only if still current: a guard destroyed out of order (a coroutine frame destroyed by a
      // runtime shutting down) must not clobber an unrelated span.
      if (slot.get() == mine_) slot = std::move(previous_);
    }

  private:
    friend class Span;
    explicit Entered(const detail::SpanRef& span) : mine_(span.get()) {
      if (!mine_) return;
      detail::SpanRef& slot = detail::current_span_slot();
      previous_ = std::exchange(slot, span);
    }
    const detail::SpanData* mine_;
    detail::SpanRef previous_;
  };
  [[nodiscard]] Entered enter() const { return Entered(data_); }

  friend bool operator==(const Span& a, const Span& b) noexcept { return a.data_ == b.data_; }

private:
  detail::SpanRef data_;
};

namespace detail {
Span make_span(const Target& target, Level level, std::string_view name, std::string fields);

inline void append_fields(std::string&) {}
template <class V, class... Rest>
void append_fields(std::string& out, const KeyValue<V>& first, const Rest&... rest) {
  if (!out.empty()) out += ' ';
  out += first.key;
  out += '=';
  fmt::format_to(std::back_inserter(out), "{}", first.value);
  append_fields(out, rest...);
}
}  // namespace detail

// A span named `name` at `level` for `target`, child of the current span; the empty span when the
// filter does not let `level` through for `target`. For a child of another span (a request's
// span carried in a message), enter that span first: `auto in = msg.span.enter(); auto tx = ...`.
template <class... V>
Span span(const Target& target, Level level, std::string_view name, const KeyValue<V>&... fields) {
  if (!target.enabled(level)) return Span();
  std::string rendered;
  detail::append_fields(rendered, fields...);
  return detail::make_span(target, level, name, std::move(rendered));
}
template <class... V>
Span trace_span(const Target& t, std::string_view name, const KeyValue<V>&... f) {
  return span(t, Level::Trace, name, f...);
}
template <class... V>
Span debug_span(const Target& t, std::string_view name, const KeyValue<V>&... f) {
  return span(t, Level::Debug, name, f...);
}
template <class... V>
Span info_span(const Target& t, std::string_view name, const KeyValue<V>&... f) {
  return span(t, Level::Info, name, f...);
}

// Runs `task` inside `span`: entered for every step of it, on whatever thread it resumes.
template <class T> boost::asio::awaitable<T> instrument(Span span, boost::asio::awaitable<T> task) {
  Span::Entered entered = span.enter();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    T value = co_await std::move(task);
    co_return value;
  }
}

}  // namespace kivo::log
