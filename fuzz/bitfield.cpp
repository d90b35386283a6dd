// Bitfield files: reading never crashes or allocates for a count the input cannot hold; a value
// read is canonical and writes back to bytes that read as the same value. Two values read from
// the input merge and diff without faults, and `update` reports a change exactly when the value
// changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "blobs/src/api/bitfield.hpp"

using namespace kivo::blobs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte splits the rest into two inputs.
  size_t split = 1 + (size - 1) * data[0] / 256;
  std::span<const uint8_t> first(data + 1, split - 1), second(data + split, size - split);
  auto a = Bitfield::deserialize(first);
  auto b = Bitfield::deserialize(second);
  for (auto* v : {&a, &b}) {
    if (!*v) continue;
    const Bitfield& bf = **v;
    if (!(Bitfield::make(bf.ranges, bf.size) == bf)) std::abort();
    std::vector<uint8_t> bytes;
    bf.serialize(bytes);
    auto again = Bitfield::deserialize(bytes);
    if (!again || !(*again == bf)) std::abort();
    (void)bf.status();
  }
  if (a && b) {
    (void)Bitfield::diff(*a, *b);
    Bitfield merged = *a;
    auto change = merged.update(*b);
    bool unchanged = std::holds_alternative<BitfieldUnchanged>(change);
    if (unchanged != (merged == *a)) std::abort();
    if (!(merged == Bitfield::combine(*a, *b)) && !unchanged) std::abort();
  }
  return 0;
}
