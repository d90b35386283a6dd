#pragma once
// Readable GoogleTest output for value types that have no text form of their own.
#include <ostream>

#include "base/range_set.hpp"
#include "tree/src/chunk_num.hpp"

namespace kivo {

// "{[0, 4) [8, inf)}"
inline void PrintTo(const RangeSet<tree::ChunkNum>& set, std::ostream* os) {
  *os << '{';
  bool first = true;
  set.for_each_range([&](const auto& r) {
    if (!first) *os << ' ';
    first = false;
    *os << '[' << r.start.value << ", ";
    if (r.end) *os << r.end->value << ')';
    else *os << "inf)";
  });
  *os << '}';
}

}  // namespace kivo
