// Hex decoding never crashes, and what it accepts re-encodes to the input in lowercase.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = kivo::hex_decode(text);
  if (!decoded) return 0;
  std::string again = kivo::hex_encode(*decoded);
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (again != lower) std::abort();
  auto redecoded = kivo::hex_decode(again);
  if (!redecoded || *redecoded != *decoded) std::abort();
  return 0;
}
