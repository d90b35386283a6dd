// The compact readers of varints, optional values, texts and sequences never crash, never read
// past the input and never allocate for a count the input cannot hold; whatever they accept
// writes back to bytes that read as the same value. The first byte picks the type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blobs/src/util/compact.hpp"

namespace {

using namespace kivo::blobs;

template <class T> void check(std::span<const uint8_t> input) {
  compact::Reader r(input);
  auto value = compact::decode<T>(r);
  if (!value) {
    if (r.position() > input.size()) std::abort();
    return;
  }
  if (r.position() > input.size()) std::abort();
  auto bytes = compact::encode(*value);
  if (bytes.size() != compact::encoded_size(*value)) std::abort();
  // The writer uses the shortest forms, so it never writes more than it read.
  if (bytes.size() > r.position()) std::abort();
  auto again = compact::decode<T>(bytes);
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: check<uint16_t>(input); break;
    case 1: check<uint32_t>(input); break;
    case 2: check<uint64_t>(input); break;
    case 3: check<std::optional<uint64_t>>(input); break;
    case 4: check<std::string>(input); break;
    case 5: check<std::vector<uint64_t>>(input); break;
    case 6: check<std::vector<std::string>>(input); break;
    case 7: check<std::vector<std::optional<std::vector<uint8_t>>>>(input); break;
  }
  return 0;
}
