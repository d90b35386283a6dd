#include "base/async/select.hpp"

#include <cstdint>
#include <random>

namespace kivo::detail {

size_t random_below(size_t n) noexcept {
  // xorshift64*: fairness between branches needs no more than this, and it must be cheap.
  thread_local uint64_t state = [] {
    std::random_device rd;
    uint64_t s = (uint64_t(rd()) << 32) ^ rd();
    return s ? s : 0x9E3779B97F4A7C15ull;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  uint64_t r = state * 0x2545F4914F6CDD1Dull;
  return static_cast<size_t>((static_cast<unsigned __int128>(r) * n) >> 64);
}

}  // namespace kivo::detail
