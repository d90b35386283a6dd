// Slicing never reads outside the buffer, whatever the bounds.
#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  auto b = kivo::Bytes::copy_from(std::span<const uint8_t>(data + 2, size - 2));
  auto s = b.slice(data[0], data[1]);
  volatile uint8_t sink = 0;
  for (auto byte : s) sink ^= byte;
  return 0;
}
