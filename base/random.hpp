#pragma once
// Cryptographically secure randomness from the kernel (getrandom). Safe from any thread; no
// state of our own, so nothing to seed or reseed after fork.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kivo {

// Fills `out` with secure random bytes. Blocks only while the kernel's pool is not yet
// initialised (early boot). A failure of the kernel source is not recoverable and throws
// std::system_error: callers must never go on with predictable bytes.
void random_bytes(std::span<uint8_t> out);

// A secure random 64-bit number (random choices, ids).
uint64_t random_u64();

// `byte_count` secure random bytes as 2 * byte_count lowercase hexadecimal digits. The default
// gives the 32-digit names of temporary files, unique by their 128 random bits.
std::string random_hex(size_t byte_count = 16);

}  // namespace kivo
