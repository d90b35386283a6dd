// Entry states read from the database: reading never crashes; a state read writes back to bytes
// that read as the same state; merging two states read from the input never faults.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "blobs/src/store/fs/entry_state.hpp"

using State = kivo::blobs::EntryState<>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo::blobs::compact::Reader r(std::span<const uint8_t>(data, size));
  auto a = State::read_compact(r);
  if (!a) return 0;
  (void)a->debug_string();
  auto bytes = a->encode();
  auto again = State::decode(std::span<const uint8_t>(bytes.data(), bytes.size()));
  if (!again || !(*again == *a)) std::abort();
  auto b = State::read_compact(r);
  if (!b) return 0;
  auto merged = a->union_with(*b);
  if (merged) (void)merged->encode();
  else (void)merged.error().message();
  return 0;
}
