// Range specs and chunk range sequences from a peer: reading never crashes, every set
// read is well formed (strictly increasing boundaries), walking the sequence terminates or keeps
// yielding, and writing back gives bytes that read as the same sequence.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "blobs/src/protocol/range_spec.hpp"

namespace {

using namespace kivo::blobs;

void check_set(const ChunkRanges& set) {
  auto b = set.boundaries();
  for (size_t i = 1; i < b.size(); ++i)
    if (!(b[i - 1] < b[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  if (auto spec = compact::decode<RangeSpec>(input)) {
    auto set = spec->to_chunk_ranges();
    check_set(set);
    if (RangeSpec(set).to_chunk_ranges() != set) std::abort();
  }

  if (auto set = compact::decode<ChunkRanges>(input)) {
    check_set(*set);
    if (compact::decode<ChunkRanges>(compact::encode(*set)).value() != *set) std::abort();
  }

  auto seq = compact::decode<ChunkRangesSeq>(input);
  if (!seq) return 0;
  for (const auto& e : seq->entries()) check_set(e.ranges);
  // Walks: a bounded number of steps each, as a serving side would take them.
  auto it = seq->iter_non_empty_infinite();
  for (int i = 0; i < 64; ++i) {
    auto item = it.next();
    if (!item) break;
    if (item->ranges->is_empty()) std::abort();
  }
  auto all = seq->iter();
  for (int i = 0; i < 64; ++i) (void)all.next();
  for (const auto& e : seq->entries()) (void)(*seq)[e.start];
  (void)seq->is_blob();
  auto again = compact::decode<ChunkRangesSeq>(compact::encode(*seq));
  if (!again || !(*again == *seq)) std::abort();
  return 0;
}
