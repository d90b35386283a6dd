#pragma once
// Room on the destination's file system for what a receive still has to download, checked before
// any file data is asked for, so that a full disk fails at once with the figure instead of after
// the download has filled it.
#include <cstdint>
#include <filesystem>

#include "base/error.hpp"
#include "base/error_chain.hpp"

namespace kivo::transfer {

// The bytes that an unprivileged writer may still put on the file system that holds `path`.
// Fails with the system's error when `path` cannot be looked at.
io::Result<uint64_t> free_bytes(const std::filesystem::path& path);

// What downloading `missing` bytes of file data takes on disk: the data, and the verification
// tree that the store keeps beside each blob (64 bytes for each 16 KiB), rounded up.
uint64_t space_needed(uint64_t missing);

// Fails, as a permanent failure, with "not enough free space in {}: the download needs {} more,
// and {} is free; free some space, then receive the ticket again" when `space_needed(missing)`
// is above `free`. The path is written with its unprintable characters escaped.
Outcome<void> check_free_space(const std::filesystem::path& where, uint64_t missing, uint64_t free);

}  // namespace kivo::transfer
