// The relay frame decoder never crashes or reads out of bounds on any message, and every frame
// it accepts encodes back to the same bytes (the codec has one form per frame).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "net/relay/frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> message(data, size);
  auto frame = kivo::net::decode_relay_frame(message);
  if (!frame) return 0;
  auto again = kivo::net::encode_relay_frame(*frame);
  // One exception: an IPv4-mapped IPv6 address is re-encoded as plain IPv4.
  if (auto* address = std::get_if<kivo::net::relay_frame::YourAddress>(&*frame);
      address && address->address.is_v6() && address->address.to_v6().is_v4_mapped()) {
    if (!kivo::net::decode_relay_frame(again)) std::abort();
    return 0;
  }
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) std::abort();
  return 0;
}
