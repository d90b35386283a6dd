#include "blobs/src/protocol/range_spec.hpp"

#include <algorithm>
#include <limits>

namespace kivo::blobs {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A half-open range of chunk numbers; `open` means it runs to infinity.
struct Interval {
  uint64_t start;
  uint64_t end;
  bool open;
};

// The set made of the union of `intervals` (in any order, overlapping or not).
template <class List> ChunkRanges union_of(List& intervals) {
  auto by_start = [](const Interval& a, const Interval& b) { return a.start < b.start; };
  if (!std::is_sorted(intervals.begin(), intervals.end(), by_start))
    std::sort(intervals.begin(), intervals.end(), by_start);
  boost::container::small_vector<ChunkNum, 2> bounds;
  bool active = false;
  Interval cur{};
  for (const auto& iv : intervals) {
    if (active && (cur.open || iv.start <= cur.end)) {
      // Overlapping or touching: extend.
      if (iv.open) cur.open = true;
      else if (!cur.open) cur.end = std::max(cur.end, iv.end);
      continue;
    }
    if (active) {
      bounds.push_back(ChunkNum(cur.start));
      bounds.push_back(ChunkNum(cur.end));
    }
    cur = iv;
    active = true;
  }
  if (active) {
    bounds.push_back(ChunkNum(cur.start));
    if (!cur.open) bounds.push_back(ChunkNum(cur.end));
  }
  // Merged, sorted and separated by gaps: strictly increasing by construction.
  return *ChunkRanges::from_boundaries(std::span<const ChunkNum>(bounds.data(), bounds.size()));
}

}  // namespace

std::string debug_string(const ChunkRanges& ranges) {
  std::string out = "{";
  bool first = true;
  ranges.for_each_range([&](const ChunkRanges::Range& r) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(r.start.value) + "..";
    if (r.end) out += std::to_string(r.end->value);
  });
  return out + "}";
}

RangeSpec::RangeSpec(const ChunkRanges& ranges) {
  auto b = ranges.boundaries();
  values_.reserve(b.size());
  uint64_t prev = 0;
  for (ChunkNum c : b) {
    values_.push_back(c.value - prev);
    prev = c.value;
  }
}

RangeSpec RangeSpec::from_values(std::span<const uint64_t> values) {
  RangeSpec s;
  s.values_.assign(values.begin(), values.end());
  return s;
}

ChunkRanges RangeSpec::to_chunk_ranges() const {
  boost::container::small_vector<Interval, 2> intervals;
  uint64_t current = 0;
  bool on = false;
  for (uint64_t w : values_) {
    uint64_t next = current + w;  // wraps modulo 2^64 by design
    if (on && current < next) intervals.push_back({current, next, false});
    current = next;
    on = !on;
  }
  if (on) intervals.push_back({current, 0, true});
  return union_of(intervals);
}

void RangeSpec::write_compact(compact::Writer& w) const {
  w.seq_count(values_.size());
  for (uint64_t v : values_) w.varint(v);
}

CompactResult<RangeSpec> RangeSpec::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
  RangeSpec s;
  s.values_.reserve(r.reserve_hint(count));
  for (uint64_t i = 0; i < count; ++i) {
    KIVO_COMPACT_TRY(uint64_t v, r.u64());
    s.values_.push_back(v);
  }
  return s;
}

void RangeSpecSeq::write_compact(compact::Writer& w) const {
  w.seq_count(entries.size());
  for (const auto& e : entries) {
    w.varint(e.delta);
    e.spec.write_compact(w);
  }
}

CompactResult<RangeSpecSeq> RangeSpecSeq::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
  RangeSpecSeq seq;
  // Every entry takes at least two bytes; the hint only bounds the reservation by the input.
  seq.entries.reserve(r.reserve_hint(count));
  for (uint64_t i = 0; i < count; ++i) {
    KIVO_COMPACT_TRY(uint64_t delta, r.u64());
    KIVO_COMPACT_TRY(RangeSpec spec, RangeSpec::read_compact(r));
    seq.entries.push_back({delta, std::move(spec)});
  }
  return seq;
}

const ChunkRanges& ChunkRangesSeq::empty_set() {
  static const ChunkRanges empty;
  return empty;
}

ChunkRangesSeq ChunkRangesSeq::from_entries(Entries entries) { return ChunkRangesSeq(std::move(entries)); }

std::pair<ChunkRangesSeq::Entries, uint64_t> ChunkRangesSeq::from_ranges_inner(std::span<const ChunkRanges> sets) {
  Entries entries;
  const ChunkRanges* previous = &empty_set();
  uint64_t i = 0;
  for (const auto& set : sets) {
    if (!(set == *previous)) {
      entries.push_back({i, set});
      previous = &set;
    }
    ++i;
  }
  return {std::move(entries), i};
}

ChunkRangesSeq ChunkRangesSeq::from_ranges(std::span<const ChunkRanges> sets) {
  auto [entries, count] = from_ranges_inner(sets);
  if (!entries.empty() && !entries.back().ranges.is_empty()) entries.push_back({count, ChunkRanges()});
  return ChunkRangesSeq(std::move(entries));
}

ChunkRangesSeq ChunkRangesSeq::from_ranges_infinite(std::span<const ChunkRanges> sets) {
  return ChunkRangesSeq(from_ranges_inner(sets).first);
}

const ChunkRanges& ChunkRangesSeq::operator[](uint64_t index) const {
  // The number of entries whose start is at or below `index` (an upper bound), by hand so that a
  // peer's unsorted starts only give an unspecified entry, never a broken precondition.
  size_t lo = 0, hi = entries_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (entries_[mid].start <= index) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return empty_set();
  return entries_[lo - 1].ranges;
}

bool ChunkRangesSeq::is_blob() const {
  return entries_.size() == 2 && entries_[0].start == 0 && entries_[1].start == 1 &&
         entries_[1].ranges.is_empty();
}

void ChunkRangesSeq::Iter::take_effect() {
  while (pos_ < entries_.size() && entries_[pos_].start <= index_) current_ = &entries_[pos_++].ranges;
}

const ChunkRanges& ChunkRangesSeq::Iter::next() {
  take_effect();
  const ChunkRanges& out = *current_;
  ++index_;
  return out;
}

const ChunkRanges& ChunkRangesSeq::Iter::nth(uint64_t n) {
  // Stepping n times takes effect, in list order, exactly the entries that the walk would reach
  // by index + n, so jump there at once.
  index_ = n > kMax - index_ ? kMax : index_ + n;
  return next();
}

std::optional<ChunkRangesSeq::IndexedRanges> ChunkRangesSeq::NonEmptyIter::next() {
  while (!done_) {
    while (pos_ < entries_.size() && entries_[pos_].start <= index_) current_ = &entries_[pos_++].ranges;
    if (!current_->is_empty()) return IndexedRanges{index_++, current_};
    if (pos_ == entries_.size()) {
      done_ = true;
      break;
    }
    // Every index before the next entry's start has the empty set: go straight there.
    index_ = entries_[pos_].start;
  }
  return std::nullopt;
}

RangeSpecSeq ChunkRangesSeq::to_wire() const {
  RangeSpecSeq wire;
  wire.entries.reserve(entries_.size());
  uint64_t previous = 0;
  for (const auto& e : entries_) {
    wire.entries.push_back({e.start - previous, RangeSpec(e.ranges)});
    previous = e.start;
  }
  return wire;
}

ChunkRangesSeq ChunkRangesSeq::from_wire(const RangeSpecSeq& wire) {
  Entries entries;
  entries.reserve(wire.entries.size());
  uint64_t sum = 0;
  for (const auto& e : wire.entries) {
    sum += e.delta;  // wraps modulo 2^64 by design
    entries.push_back({sum, e.spec.to_chunk_ranges()});
  }
  return ChunkRangesSeq(std::move(entries));
}

CompactResult<ChunkRangesSeq> ChunkRangesSeq::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(RangeSpecSeq wire, RangeSpecSeq::read_compact(r));
  return from_wire(wire);
}

ChunkRangesSeqBuilder& ChunkRangesSeqBuilder::offset(uint64_t index, const ChunkRanges& ranges) {
  auto [it, inserted] = sets_.try_emplace(index, ranges);
  if (!inserted) it->second |= ranges;
  return *this;
}

std::vector<ChunkRanges> ChunkRangesSeqBuilder::build0() {
  std::erase_if(sets_, [](const auto& kv) { return kv.second.is_empty(); });
  std::vector<ChunkRanges> out;
  if (sets_.empty()) return out;
  const uint64_t highest = sets_.rbegin()->first;
  // One set per index up to the highest: the caller asked for that index explicitly.
  out.reserve(static_cast<size_t>(highest) + 1);
  for (uint64_t i = 0; i <= highest; ++i) {
    auto it = sets_.find(i);
    out.push_back(it == sets_.end() ? ChunkRanges() : std::move(it->second));
  }
  sets_.clear();
  return out;
}

ChunkRangesSeq ChunkRangesSeqBuilder::build() {
  // `from_ranges` over `build0`, without spelling out the empty sets between the indexes given:
  // a builder with one set at a large index stays cheap.
  std::erase_if(sets_, [](const auto& kv) { return kv.second.is_empty(); });
  ChunkRangesSeq::Entries entries;
  const ChunkRanges* previous = &ChunkRangesSeq::empty_set();
  uint64_t next_index = 0;
  for (const auto& [index, set] : sets_) {
    if (index > next_index && !previous->is_empty()) {
      entries.push_back({next_index, ChunkRanges()});
      previous = &ChunkRangesSeq::empty_set();
    }
    if (!(set == *previous)) {
      entries.push_back({index, set});
      previous = &set;
    }
    next_index = index + 1;
  }
  if (!previous->is_empty()) entries.push_back({next_index, ChunkRanges()});
  sets_.clear();
  return ChunkRangesSeq::from_entries(std::move(entries));
}

namespace compact {

void Codec<ChunkRanges>::write(Writer& w, const ChunkRanges& ranges) {
  auto b = ranges.boundaries();
  w.seq_count(b.size());
  for (ChunkNum c : b) w.varint(c.value);
}

CompactResult<ChunkRanges> Codec<ChunkRanges>::read(Reader& r) {
  KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
  boost::container::small_vector<ChunkNum, 2> bounds;
  bounds.reserve(r.reserve_hint(count));
  for (uint64_t i = 0; i < count; ++i) {
    KIVO_COMPACT_TRY(uint64_t v, r.u64());
    bounds.push_back(ChunkNum(v));
  }
  auto set = ChunkRanges::from_boundaries(std::span<const ChunkNum>(bounds.data(), bounds.size()));
  if (!set) return std::unexpected(CompactError::invalid_value("chunk range boundaries must increase"));
  return std::move(*set);
}

}  // namespace compact

}  // namespace kivo::blobs
