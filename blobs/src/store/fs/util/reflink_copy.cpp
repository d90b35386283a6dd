/*
 * Puts a file's content under a new path, first by asking the kernel for a clone, then by copying
 * bytes when that fails. The path overload opens the source and passes it to the `File` overload,
 * which tries `reflink` and falls back to `copy_with_progress`. The coroutines hold their files,
 * paths and callback by reference, so these must outlive the await.
 */
#include "blobs/src/store/fs/util/reflink_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include "base/async/task.hpp"

namespace kivo::blobs::store::fs {

namespace {

constexpr uint64_t kPieceBytes = 1024 * 1024;

}  // namespace

std::string_view debug_name(CopyResult r) { return r == CopyResult::Reflinked ? "Reflinked" : "Copied"; }

io::Result<void> reflink(const util::File& from, const std::filesystem::path& to) {
  struct stat st;
  if (::fstat(from.fd(), &st) != 0) return std::unexpected(io::Error::from_errno(errno, "stat " + from.path().string()));
  int fd;
  do {
    // O_EXCL makes an existing `to` fail with EEXIST instead of being written over. Mode 0600
    // keeps other users out until the source's bits are set below.
    fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io::Error::from_errno(errno, "open " + to.string()));
  int err = 0;
  // `& 07777` strips the file type: 0100644 becomes 0644. fchmod ignores the umask, which a mode
  // given to open does not. errno is saved at once because close and unlink may overwrite it.
  if (::ioctl(fd, FICLONE, from.fd()) != 0) err = errno;
  else if (::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
  ::close(fd);
  if (err == 0) return {};
  // We made this file a moment ago (O_EXCL): it is ours to remove.
  ::unlink(to.c_str());
  return std::unexpected(io::Error::from_errno(err, "clone " + to.string()));
}

asio::awaitable<io::Result<void>> copy_with_progress(uint64_t size, const util::File& from, const util::File& to,
                                                     const CopyProgress& progress) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(size, kPieceBytes)));
  for (uint64_t offset = 0; offset < size;) {
    // The last piece is what remains: 2.5 MiB goes through the one buffer as 1, 1 and 0.5 MiB.
    std::span<uint8_t> piece(buf.data(), static_cast<size_t>(std::min(size - offset, kPieceBytes)));
    if (auto r = from.read_exact_at(offset, piece); !r) co_return std::unexpected(std::move(r.error()));
    if (auto w = to.write_all_at(offset, piece); !w) co_return std::unexpected(std::move(w.error()));
    // `offset` advances only after this call, so the callback gets the start of the piece. An
    // empty callback is skipped.
    if (progress)
      if (auto p = progress(offset); !p) co_return std::unexpected(std::move(p.error()));
    co_await yield_now();
    offset += piece.size();
  }
  co_return io::Result<void>();
}

asio::awaitable<io::Result<CopyResult>> reflink_or_copy_with_progress(const util::File& from,
                                                                      const std::filesystem::path& to, uint64_t size,
                                                                      const CopyProgress& progress) {
  // Any clone error is dropped, even that `to` exists; the fallback then truncates that file.
  // `size` bounds only the copy, and a clone reports no progress.
  if (reflink(from, to)) co_return CopyResult::Reflinked;
  auto target = util::File::create_truncate(to);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto copied = co_await copy_with_progress(size, from, *target, progress);
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  co_return CopyResult::Copied;
}

asio::awaitable<io::Result<CopyResult>> reflink_or_copy_with_progress(const std::filesystem::path& from,
                                                                      const std::filesystem::path& to, uint64_t size,
                                                                      const CopyProgress& progress) {
  auto source = util::File::open_read(from);
  if (!source) co_return std::unexpected(std::move(source.error()));
  auto copied = co_await reflink_or_copy_with_progress(*source, to, size, progress);
  co_return copied;
}

}  // namespace kivo::blobs::store::fs
