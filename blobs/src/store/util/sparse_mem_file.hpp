#pragma once
// `SparseMemFile`: bytes written at arbitrary offsets, held in memory. Reads see the written bytes
// and zeros in the gaps between them, up to the highest end written (the file's length).
//
// Only the written runs are stored, not the gaps: a partial blob's outboard receives parent pairs
// at pre-order offset x 64, and a pair of a huge blob sent before any leaf lands gigabytes into
// the outboard. Holding the gap as zeros would let one 64-byte pair from a peer allocate all of
// that; here it costs 64 bytes.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/range_set.hpp"

namespace kivo::blobs::store::util {

class SparseMemFile {
public:
  // Writes `bytes` at `offset`. InvalidInput when offset + length does not fit in 64 bits.
  io::Result<void> write_all_at(uint64_t offset, std::span<const uint8_t> bytes);

  // The highest end written; 0 when nothing was written.
  uint64_t len() const;
  // The byte ranges written so far.
  RangeSet<uint64_t> ranges() const;
  // Calls `f(offset, bytes)` for every written run, in ascending order. Runs never touch.
  template <class F> void for_each_run(F&& f) const {
    for (const auto& [offset, bytes] : runs_) f(offset, std::span<const uint8_t>(bytes));
  }

  // Up to buf.size() bytes from `offset`, gaps as zeros; the count (0 at or beyond the end).
  size_t read_at(uint64_t offset, std::span<uint8_t> buf) const;
  // Exactly `len` bytes from `offset`, or UnexpectedEof "failed to fill whole buffer" when that
  // reaches past the end.
  io::Result<std::vector<uint8_t>> read_exact_at(uint64_t offset, size_t len) const;

  // Bytes held (the written runs, not the gaps).
  uint64_t stored_bytes() const;

private:
  // Non-overlapping, non-adjacent runs by start offset.
  std::map<uint64_t, std::vector<uint8_t>> runs_;
};

}  // namespace kivo::blobs::store::util
