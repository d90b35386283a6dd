#pragma once
// A short, memorable text for a byte string in debug output: three pictographs picked by the
// BLAKE3 hash of the bytes. Tells apart buffers in trace logs (by their address) at a glance.
#include <span>
#include <string>

namespace kivo::blobs {

// Three symbols, 11 or 12 bytes of UTF-8. Never fails.
std::string symbol_string(std::span<const uint8_t> bytes);

}  // namespace kivo::blobs
