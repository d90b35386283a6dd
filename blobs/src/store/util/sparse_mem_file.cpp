/*
 * Holds written bytes as a map of runs sorted by start offset. Each write absorbs the runs it
 * overlaps or touches, so the stored runs stay disjoint with a gap between neighbours. The length,
 * the range list and the reads all rely on that invariant and do no merging of their own.
 */
#include "blobs/src/store/util/sparse_mem_file.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kivo::blobs::store::util {

io::Result<void> SparseMemFile::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > UINT64_MAX - offset) return io::fail(io::ErrorKind::InvalidInput, "offset overflow");
  uint64_t start = offset;
  uint64_t end = offset + bytes.size();
  // Runs that overlap or touch [start, end) merge with the new bytes into one run.
  auto first = runs_.upper_bound(start);
  // Only the run just before can start at or below `start` and still reach it. With [0, 64)
  // stored, a write at 64 finds that run's end equal to `start` and joins it.
  if (first != runs_.begin()) {
    auto prev = std::prev(first);
    if (prev->first + prev->second.size() >= start) first = prev;
  }
  auto last = first;
  while (last != runs_.end() && last->first <= end) ++last;
  if (first == last) {
    runs_.emplace(start, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    return {};
  }
  uint64_t merged_start = std::min(start, first->first);
  auto before_last = std::prev(last);
  // Runs are disjoint and sorted, so the last one absorbed has the highest old end, which may lie
  // beyond the new bytes.
  uint64_t merged_end = std::max(end, before_last->first + before_last->second.size());
  std::vector<uint8_t> merged(merged_end - merged_start);
  for (auto it = first; it != last; ++it)
    std::memcpy(merged.data() + (it->first - merged_start), it->second.data(), it->second.size());
  // Copied after the old runs so that the newest write wins where they overlap.
  std::memcpy(merged.data() + (start - merged_start), bytes.data(), bytes.size());
  // The erase has to come first: `merged_start` may equal the key of an absorbed run, and emplace
  // leaves an existing key unchanged.
  runs_.erase(first, last);
  runs_.emplace(merged_start, std::move(merged));
  return {};
}

uint64_t SparseMemFile::len() const {
  if (runs_.empty()) return 0;
  const auto& [offset, bytes] = *runs_.rbegin();
  return offset + bytes.size();
}

RangeSet<uint64_t> SparseMemFile::ranges() const {
  // Runs are sorted and never touch, so their ends and starts strictly increase.
  std::vector<uint64_t> boundaries;
  boundaries.reserve(runs_.size() * 2);
  for (const auto& [offset, bytes] : runs_) {
    boundaries.push_back(offset);
    boundaries.push_back(offset + bytes.size());
  }
  return *RangeSet<uint64_t>::from_boundaries(boundaries);
}

size_t SparseMemFile::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  uint64_t end = len();
  if (offset >= end) return 0;
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - offset));
  // Gaps are never visited by the loop below, so they must be zeroed here. Bytes of `buf` past `n`
  // stay untouched.
  std::memset(buf.data(), 0, n);
  uint64_t read_end = offset + n;
  auto it = runs_.upper_bound(offset);
  // The run before may cover `offset`; if it ends earlier, a < b fails and nothing is copied. With
  // runs [0, 4) and [10, 12), reading 8 bytes from 2 copies 2 bytes and leaves 6 zeros.
  if (it != runs_.begin()) --it;
  for (; it != runs_.end() && it->first < read_end; ++it) {
    uint64_t run_end = it->first + it->second.size();
    uint64_t a = std::max(offset, it->first);
    uint64_t b = std::min(read_end, run_end);
    if (a < b) std::memcpy(buf.data() + (a - offset), it->second.data() + (a - it->first), b - a);
  }
  return n;
}

io::Result<std::vector<uint8_t>> SparseMemFile::read_exact_at(uint64_t offset, size_t len) const {
  // The first test keeps the subtraction in the second from wrapping.
  if (len > this->len() || offset > this->len() - len)
    return io::fail(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer");
  std::vector<uint8_t> out(len);
  read_at(offset, out);
  return out;
}

uint64_t SparseMemFile::stored_bytes() const {
  uint64_t n = 0;
  for (const auto& [offset, bytes] : runs_) n += bytes.size();
  return n;
}

}  // namespace kivo::blobs::store::util
