#pragma once
// The validator: checks data and outboard already stored against the blob's hash and reports
// which chunk ranges of the data verify. The store runs it when it has to rebuild what it holds
// of a partial blob. Blocking positioned reads; run it on a worker thread.
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/error.hpp"
#include "tree/src/io/outboard.hpp"

namespace kivo::tree {

// A verified run of chunks [start, end).
struct ChunkRangeItem {
  ChunkNum start;
  ChunkNum end;
  friend bool operator==(const ChunkRangeItem&, const ChunkRangeItem&) = default;
};

// Lazily yields, in ascending order, one item per chunk group of `ranges` whose data verifies
// (a group only partly selected is checked and reported whole; neighbours are not merged). A
// corrupt parent drops its whole subtree, a corrupt group only that group. A read error of
// either source is yielded once, as the last item.
//
// `outboard` and `data` must outlive the validator.
class RecursiveDataValidator {
public:
  RecursiveDataValidator(const Outboard& outboard, const ReadAt& data, ChunkRanges ranges);
  RecursiveDataValidator(const RecursiveDataValidator&) = delete;
  RecursiveDataValidator& operator=(const RecursiveDataValidator&) = delete;

  std::optional<io::Result<ChunkRangeItem>> next();

private:
  // A subtree still to check, or a byte run still to hash.
  struct Task {
    bool check_node;  // true: check block node `node`; false: hash bytes [a, b)
    uint64_t node;
    uint64_t a, b;
    Blake3Cv expected;
    bool is_root;
    ChunkRangesRef ranges;
  };
  // Hashes [a, b) against `expected`: a range, nothing, or a read error.
  std::optional<io::Result<ChunkRangeItem>> yield_if_valid(const Task& t, bool& error);

  const Outboard& outboard_;
  const ReadAt& data_;
  ChunkTree tree_;
  uint64_t filled_ = 0;
  ChunkRanges ranges_;  // cut to the size; the tasks borrow it
  std::vector<uint8_t> buf_;  // one chunk group
  boost::container::small_vector<Task, 8> stack_;
  bool done_ = false;
};

// Collects everything `RecursiveDataValidator` yields (convenience for callers that want all).
std::vector<io::Result<ChunkRangeItem>> valid_ranges(const Outboard& outboard, const ReadAt& data,
                                                     ChunkRanges ranges);

}  // namespace kivo::tree
