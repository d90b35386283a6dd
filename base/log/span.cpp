/*
 * Builds span records linked to the thread's current span, and renders a chain by following those
 * links.
 */
#include "base/log/span.hpp"

#include <vector>

namespace kivo::log {

std::string Span::chain() const {
  std::vector<const detail::SpanData*> path;
  // The links lead outwards, so the path is collected first and then read in reverse.
  for (const detail::SpanData* d = data_.get(); d; d = d->parent.get()) path.push_back(d);
  std::string out;
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (!out.empty()) out += ':';
    out += (*it)->name;
    if (!(*it)->fields.empty()) {
      out += '{';
      out += (*it)->fields;
      out += '}';
    }
  }
  return out;
}

namespace detail {

Span make_span(const Target& target, Level level, std::string_view name, std::string fields) {
  auto data = std::make_shared<SpanData>();
  data->target = std::string(target.name());
  data->name = std::string(name);
  data->level = level;
  data->fields = std::move(fields);
  // Shared ownership keeps the enclosing record alive for as long as this one exists.
  data->parent = current_span_slot();
  return Span(std::move(data));
}

}  // namespace detail
}  // namespace kivo::log
