/*
 * Tells whether a file system has room for the rest of a download. check_free_space adds the
 * tree's share through space_needed and compares the sum with a free count its caller supplies,
 * such as that of free_bytes.
 */
#include "transfer/src/lib/free_space.hpp"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "transfer/src/lib/permanent.hpp"
#include "transfer/src/lib/printable.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::transfer {

io::Result<uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::unexpected(io::Error::from_errno(errno));
  // f_bavail leaves out blocks reserved for privileged users.
  const uint64_t blocks = info.f_bavail;
  // Block counts are in units of f_frsize; f_bsize stands in when that is zero.
  const uint64_t block_size = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  if (block_size != 0 && blocks > UINT64_MAX / block_size) return UINT64_MAX;
  return blocks * block_size;
}

// For 1000 missing bytes the tree takes 3 + 1 = 4, so 1004 are needed.
uint64_t space_needed(uint64_t missing) {
  // 64 bytes of tree per 16 KiB of data: 1/256, rounded up; saturating.
  const uint64_t tree = missing / 256 + (missing % 256 != 0 ? 1 : 0);
  return missing > UINT64_MAX - tree ? UINT64_MAX : missing + tree;
}

Outcome<void> check_free_space(const std::filesystem::path& where, uint64_t missing, uint64_t free) {
  const uint64_t needed = space_needed(missing);
  if (needed <= free) return {};
  return std::unexpected(permanent(Error::msg(
      fmt::format("not enough free space in {}: the download needs {} more, and {} is free; free some space, then "
                  "receive the ticket again",
                  printable(where.string()), byte_amount(needed), byte_amount(free)))));
}

}  // namespace kivo::transfer
