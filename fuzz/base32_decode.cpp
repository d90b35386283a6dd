// Base32 decoding never crashes or reads past the text, and a text it accepts is the only text
// of its bytes: re-encoding gives the input back (in lowercase) and decodes to the same bytes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base32.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = kivo::base32_decode(text);
  if (!decoded) {
    if (decoded.error().position() >= size) std::abort();
    return 0;
  }
  if (decoded->size() != size * 5 / 8) std::abort();
  std::string again = kivo::base32_encode(*decoded);
  for (auto& c : again) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (again != text) std::abort();
  auto redecoded = kivo::base32_decode(again);
  if (!redecoded || *redecoded != *decoded) std::abort();
  return 0;
}
