#pragma once
// Copying a file into a new place for the store: a copy-on-write clone when the file system can
// make one (no bytes copied), else a copy in 1 MiB pieces with a progress offer per piece. Used
// by imports in copy mode (into the store's temporary folder) and by exports to a path.
//
// The file-system calls block; the piece copy yields to the scheduler after every piece so that
// other tasks on the same thread get a turn.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "blobs/src/store/util/file.hpp"

namespace kivo::blobs::store::fs {

namespace asio = boost::asio;

// How a copy was made; only logged.
enum class CopyResult : uint8_t { Reflinked = 0, Copied = 1 };
// "Reflinked", "Copied".
std::string_view debug_name(CopyResult r);

// Told the offset at which each piece just written began (0, 1 MiB, 2 MiB, ...), never the final
// size. Must not wait; a failure (the requester is gone) ends the copy with that error.
using CopyProgress = std::function<io::Result<void>(uint64_t offset)>;

// A copy-on-write clone of the whole of `from` as a new file `to` with `from`'s permission bits.
// Creates `to` only when no file of that name exists and leaves nothing behind when cloning is
// impossible (other file systems, across file systems). Its error only says that no clone was
// made; callers fall back to a copy.
io::Result<void> reflink(const util::File& from, const std::filesystem::path& to);

// Copies exactly `size` bytes of `from`, from offset 0, to the end of `to`: positional reads of
// at most 1 MiB through one buffer. A source shorter than `size` fails with UnexpectedEof; bytes
// past `size` are not copied.
asio::awaitable<io::Result<void>> copy_with_progress(uint64_t size, const util::File& from, const util::File& to,
                                                     const CopyProgress& progress);

// A clone of `from` to `to`; failing that, `to` is created (or truncated; mode 0666 before the
// umask) and the first `size` bytes copied with `copy_with_progress`. Both files are closed
// afterwards, nothing is synced. A failed copy leaves the partly written `to` behind.
asio::awaitable<io::Result<CopyResult>> reflink_or_copy_with_progress(const util::File& from,
                                                                      const std::filesystem::path& to, uint64_t size,
                                                                      const CopyProgress& progress);
// The same, opening `from` for reading first (an open failure is returned).
asio::awaitable<io::Result<CopyResult>> reflink_or_copy_with_progress(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to, uint64_t size,
                                                                      const CopyProgress& progress);

}  // namespace kivo::blobs::store::fs
