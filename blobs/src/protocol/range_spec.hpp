#pragma once
// Which chunks a request wants: a `ChunkRanges` per blob, assigned to the blobs of a request by a
// `ChunkRangesSeq` (index 0 the root, index k child k - 1 of a hash sequence), and the delta-coded
// wire forms of both (`RangeSpec`, `RangeSpecSeq`).
//
// Sequences and specs that arrive from a peer are used as they are: any list of values is a
// valid `RangeSpec`, and a sequence whose starts do not increase is walked in list order.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "blobs/src/util/compact.hpp"
#include "tree/src/chunk_num.hpp"

namespace kivo::blobs {

using tree::ChunkNum;
using tree::ChunkRanges;

// A set for logs and debug texts: "{0..4, 8..}" (an open last range has no end).
std::string debug_string(const ChunkRanges& ranges);

// The wire form of one `ChunkRanges`: the first boundary, then the difference between each
// boundary and the one before it. The empty set is [], all chunks is [0].
class RangeSpec {
public:
  using Values = boost::container::small_vector<uint64_t, 2>;

  // The empty set.
  RangeSpec() = default;
  explicit RangeSpec(const ChunkRanges& ranges);
  // Any list of values; see `to_chunk_ranges` for how it reads.
  static RangeSpec from_values(std::span<const uint64_t> values);
  static RangeSpec from_values(std::initializer_list<uint64_t> values) {
    return from_values(std::span<const uint64_t>(values.begin(), values.size()));
  }
  static RangeSpec all() { return from_values({0}); }

  std::span<const uint64_t> values() const { return {values_.data(), values_.size()}; }

  // The set these values stand for. Boundaries are summed modulo 2^64 and alternate between
  // start and end; zero-width and backward ranges add nothing and an odd count leaves the last
  // range open, so every list gives a well-formed set. Runs in O(n log n) for n values.
  ChunkRanges to_chunk_ranges() const;

  // Compact form: the count, then each value as a varint.
  void write_compact(compact::Writer& w) const;
  static CompactResult<RangeSpec> read_compact(compact::Reader& r);

  friend bool operator==(const RangeSpec& a, const RangeSpec& b) {
    return std::equal(a.values_.begin(), a.values_.end(), b.values_.begin(), b.values_.end());
  }

private:
  Values values_;
};

// The wire form of a `ChunkRangesSeq`: (index delta, spec) per entry; the first delta is the first
// start, every later one the difference to the start before it.
struct RangeSpecSeq {
  struct Entry {
    uint64_t delta;
    RangeSpec spec;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  boost::container::small_vector<Entry, 2> entries;

  void write_compact(compact::Writer& w) const;
  static CompactResult<RangeSpecSeq> read_compact(compact::Reader& r);
  friend bool operator==(const RangeSpecSeq& a, const RangeSpecSeq& b) {
    return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end());
  }
};

// The chunk ranges wanted of every blob of a request. The set for index i is the set of the last
// entry whose start is at or below i; the empty set before the first entry. The constructors
// never store two consecutive entries with equal sets nor a leading empty entry, and end every
// finite request with an empty entry.
class ChunkRangesSeq {
public:
  struct Entry {
    uint64_t start;
    ChunkRanges ranges;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Entries = boost::container::small_vector<Entry, 2>;

  // No entries: the empty set for every index.
  ChunkRangesSeq() = default;
  // The entries as given, unchecked (what a peer sent, or a hand-built sequence).
  static ChunkRangesSeq from_entries(Entries entries);
  // `sets[i]` for index i and the empty set for every later index.
  static ChunkRangesSeq from_ranges(std::span<const ChunkRanges> sets);
  static ChunkRangesSeq from_ranges(std::initializer_list<ChunkRanges> sets) {
    return from_ranges(std::span<const ChunkRanges>(sets.begin(), sets.size()));
  }
  // `sets[i]` for index i; the last set also for every later index.
  static ChunkRangesSeq from_ranges_infinite(std::span<const ChunkRanges> sets);
  static ChunkRangesSeq from_ranges_infinite(std::initializer_list<ChunkRanges> sets) {
    return from_ranges_infinite(std::span<const ChunkRanges>(sets.begin(), sets.size()));
  }
  // The entries for `sets` (one per change, no leading empty entry) and the number of sets read.
  static std::pair<Entries, uint64_t> from_ranges_inner(std::span<const ChunkRanges> sets);

  std::span<const Entry> entries() const { return {entries_.data(), entries_.size()}; }

  // The set for blob `index` (a shared empty set when no entry applies). Binary search, so for a
  // sequence whose starts do not increase the answer is some entry's set, never a fault.
  const ChunkRanges& operator[](uint64_t index) const;

  // True when the sequence asks for the root blob only: [(0, any), (1, empty)].
  bool is_blob() const;

  // An endless walk over the sets of index 0, 1, 2, ... Borrows the sequence.
  class Iter {
  public:
    explicit Iter(const ChunkRangesSeq& seq) : entries_(seq.entries()) {}
    // The set of the next index.
    const ChunkRanges& next();
    // Skips n indexes and returns the set of the one after them.
    const ChunkRanges& nth(uint64_t n);
    // The index that `next` yields next.
    uint64_t index() const { return index_; }

  private:
    void take_effect();
    std::span<const Entry> entries_;
    size_t pos_ = 0;
    uint64_t index_ = 0;
    const ChunkRanges* current_ = &empty_set();
  };
  Iter iter() const { return Iter(*this); }
  Iter iter_infinite() const { return Iter(*this); }

  struct IndexedRanges {
    uint64_t index;
    const ChunkRanges* ranges;  // points into the sequence; never empty
  };
  // The (index, set) pairs whose set is not empty, in index order. Ends at the first empty index
  // after the last entry took effect; never ends when the last entry's set is not empty. Runs of
  // empty indexes before an entry are jumped over, not walked, so huge starts cost nothing.
  class NonEmptyIter {
  public:
    explicit NonEmptyIter(const ChunkRangesSeq& seq) : entries_(seq.entries()) {}
    std::optional<IndexedRanges> next();

  private:
    std::span<const Entry> entries_;
    size_t pos_ = 0;
    uint64_t index_ = 0;
    const ChunkRanges* current_ = &empty_set();
    bool done_ = false;
  };
  NonEmptyIter iter_non_empty_infinite() const { return NonEmptyIter(*this); }

  RangeSpecSeq to_wire() const;
  // Starts are the running sums of the deltas, modulo 2^64; nothing is checked.
  static ChunkRangesSeq from_wire(const RangeSpecSeq& wire);

  // Compact form: that of the `RangeSpecSeq`.
  void write_compact(compact::Writer& w) const { to_wire().write_compact(w); }
  static CompactResult<ChunkRangesSeq> read_compact(compact::Reader& r);

  friend bool operator==(const ChunkRangesSeq& a, const ChunkRangesSeq& b) {
    return std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end());
  }

  static const ChunkRanges& empty_set();

private:
  explicit ChunkRangesSeq(Entries entries) : entries_(std::move(entries)) {}
  Entries entries_;
};

// Assembles a `ChunkRangesSeq` index by index. Not thread-safe; consumed by `build`.
class ChunkRangesSeqBuilder {
public:
  // Unites `ranges` into the set of `index`.
  ChunkRangesSeqBuilder& offset(uint64_t index, const ChunkRanges& ranges);
  ChunkRangesSeqBuilder& at_offset(uint64_t index, const ChunkRanges& ranges) { return offset(index, ranges); }
  // The sets of indexes 0 to the highest non-empty index (empty sets where nothing was given);
  // an empty list when every set is empty.
  std::vector<ChunkRanges> build0();
  // The finite sequence of `build0`: for a non-empty builder it ends with (m + 1, empty), so the
  // request covers exactly the indexes 0 to m.
  ChunkRangesSeq build();

private:
  std::map<uint64_t, ChunkRanges> sets_;
};

namespace compact {
// A `ChunkRanges` itself (inside observe items): the boundary count, then each boundary as a
// varint, absolute. Boundaries that do not strictly increase are `InvalidValue`.
template <> struct Codec<ChunkRanges> {
  static void write(Writer& w, const ChunkRanges& ranges);
  static CompactResult<ChunkRanges> read(Reader& r);
};
}  // namespace compact

}  // namespace kivo::blobs
