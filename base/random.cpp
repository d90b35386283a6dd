#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/hex.hpp"

namespace kivo {

void random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom returns at most 32 MiB per call and may be interrupted by a signal for large
  // requests: loop until everything is filled.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    done += static_cast<size_t>(n);
  }
}

uint64_t random_u64() {
  uint64_t v = 0;
  random_bytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v;
}

std::string random_hex(size_t byte_count) {
  std::vector<uint8_t> bytes(byte_count);
  random_bytes(bytes);
  return hex_encode(bytes);
}

}  // namespace kivo
