#pragma once
// `RangeSet<T>`: a set of unsigned numbers held as half-open ranges. The boundaries b0 < b1 < ...
// alternate between range starts (inclusive) and ends (exclusive): the set is
// [b0, b1) u [b2, b3) u ...; an odd count leaves the last range open, [b_last, infinity).
// Invariant: boundaries strictly increase. Two boundaries fit inline without allocating, which
// covers "everything", one range and one open range.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include <boost/container/small_vector.hpp>

namespace kivo {

template <class T = uint64_t>
class RangeSet {
public:
  using Boundaries = boost::container::small_vector<T, 2>;

  // A half-open range [start, end); `end` empty means unbounded.
  struct Range {
    T start;
    std::optional<T> end;
    friend bool operator==(const Range&, const Range&) = default;
  };

  RangeSet() = default;
  static RangeSet empty() { return {}; }
  static RangeSet all() { return from(T{}); }
  // [start, end); empty when start >= end.
  static RangeSet range(T start, T end) {
    RangeSet s;
    if (start < end) s.b_ = {start, end};
    return s;
  }
  // [start, infinity).
  static RangeSet from(T start) {
    RangeSet s;
    s.b_ = {start};
    return s;
  }
  // [0, end).
  static RangeSet to(T end) { return range(T{}, end); }
  // From a boundary list; nullopt unless it strictly increases.
  static std::optional<RangeSet> from_boundaries(std::span<const T> boundaries) {
    for (size_t i = 1; i < boundaries.size(); ++i)
      if (!(boundaries[i - 1] < boundaries[i])) return std::nullopt;
    RangeSet s;
    s.b_.assign(boundaries.begin(), boundaries.end());
    return s;
  }

  std::span<const T> boundaries() const { return {b_.data(), b_.size()}; }
  bool is_empty() const { return b_.empty(); }
  bool is_all() const { return b_.size() == 1 && b_[0] == T{}; }
  // True when the last range is unbounded.
  bool is_open() const { return b_.size() % 2 == 1; }
  bool contains(T x) const {
    // Inside when an odd number of boundaries are at or below x.
    auto n = std::upper_bound(b_.begin(), b_.end(), x) - b_.begin();
    return n % 2 == 1;
  }
  // True when every element of `other` is in this set.
  bool is_superset(const RangeSet& other) const { return (other - *this).is_empty(); }
  bool intersects(const RangeSet& other) const { return !(*this & other).is_empty(); }

  // The ranges in increasing order.
  template <class F> void for_each_range(F&& f) const {
    for (size_t i = 0; i < b_.size(); i += 2)
      f(Range{b_[i], i + 1 < b_.size() ? std::optional<T>(b_[i + 1]) : std::nullopt});
  }
  boost::container::small_vector<Range, 1> ranges() const {
    boost::container::small_vector<Range, 1> out;
    for_each_range([&](const Range& r) { out.push_back(r); });
    return out;
  }

  friend RangeSet operator|(const RangeSet& a, const RangeSet& b) { return merge(a, b, [](bool x, bool y) { return x || y; }); }
  friend RangeSet operator&(const RangeSet& a, const RangeSet& b) { return merge(a, b, [](bool x, bool y) { return x && y; }); }
  friend RangeSet operator-(const RangeSet& a, const RangeSet& b) { return merge(a, b, [](bool x, bool y) { return x && !y; }); }
  friend RangeSet operator^(const RangeSet& a, const RangeSet& b) { return merge(a, b, [](bool x, bool y) { return x != y; }); }
  RangeSet& operator|=(const RangeSet& o) { return *this = *this | o; }
  RangeSet& operator&=(const RangeSet& o) { return *this = *this & o; }
  RangeSet& operator-=(const RangeSet& o) { return *this = *this - o; }
  RangeSet& operator^=(const RangeSet& o) { return *this = *this ^ o; }
  friend bool operator==(const RangeSet& a, const RangeSet& b) {
    return std::equal(a.b_.begin(), a.b_.end(), b.b_.begin(), b.b_.end());
  }

private:
  // Sweeps both boundary lists in order; membership in each flips at its boundaries, and the
  // result gets a boundary wherever op(in_a, in_b) changes.
  template <class Op> static RangeSet merge(const RangeSet& a, const RangeSet& b, Op op) {
    RangeSet out;
    size_t i = 0, j = 0;
    bool in_a = false, in_b = false, in_out = false;
    while (i < a.b_.size() || j < b.b_.size()) {
      T v;
      if (j >= b.b_.size() || (i < a.b_.size() && a.b_[i] < b.b_[j])) v = a.b_[i];
      else v = b.b_[j];
      if (i < a.b_.size() && a.b_[i] == v) { in_a = !in_a; ++i; }
      if (j < b.b_.size() && b.b_[j] == v) { in_b = !in_b; ++j; }
      bool now = op(in_a, in_b);
      if (now != in_out) {
        out.b_.push_back(v);
        in_out = now;
      }
    }
    return out;
  }

  Boundaries b_;
};

}  // namespace kivo
