/*
 * Wraps a POSIX descriptor and its path for reading and writing at explicit offsets. Every way of
 * opening goes through `open` and differs in its flags and later checks. Data moves by pread and
 * pwrite, so no call depends on a shared file position, and the loops around them deal with short
 * transfers and interrupting signals.
 */
#include "blobs/src/store/util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace kivo::blobs::store::util {

// O_CLOEXEC is added for every caller, so a program started by exec does not inherit the
// descriptor. The mode counts only when `flags` has O_CREAT.
io::Result<File> File::open(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(io::Error::from_errno(errno, "open " + path.string()));
  return File(fd, path);
}

io::Result<File> File::open_rw(const std::filesystem::path& path) { return open(path, O_RDWR | O_CREAT); }
io::Result<File> File::open_rw_existing(const std::filesystem::path& path) { return open(path, O_RDWR); }
io::Result<File> File::open_read(const std::filesystem::path& path) { return open(path, O_RDONLY); }
io::Result<File> File::create_truncate(const std::filesystem::path& path) {
  return open(path, O_WRONLY | O_CREAT | O_TRUNC);
}

io::Result<File> File::open_read_regular(const std::filesystem::path& path, io::Error not_regular, uint64_t* size) {
  auto opened = open(path, O_RDONLY | O_NONBLOCK);
  if (!opened) return opened;
  struct stat st;
  // Asks the descriptor, not the path, so type and size belong to the file that will be read even
  // if the path is replaced meanwhile. On refusal `opened` closes it and `*size` is left
  // untouched.
  if (::fstat(opened->fd_, &st) != 0) return std::unexpected(opened->os_error(errno, "stat"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::move(not_regular));
  if (size) *size = static_cast<uint64_t>(st.st_size);
  return opened;
}

io::Result<void> File::sync_dir(const std::filesystem::path& dir) {
  auto opened = open(dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->sync_all();
}

File& File::operator=(File&& o) noexcept {
  // Without this check a self-assignment would close the descriptor and then keep its stale
  // number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the errno value as an argument, so it is read before the message is built, whose
// allocations may change errno.
io::Error File::os_error(int err, const char* op) const {
  return io::Error::from_errno(err, std::string(op) + " " + path_.string());
}

io::Result<size_t> File::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno, "read"));
  }
}

io::Result<void> File::read_exact_at(uint64_t offset, std::span<uint8_t> buf) const {
  // pread may return less than asked: if 10 bytes are wanted and 6 arrive, the next call asks for
  // 4 at `offset` + 6. An empty `buf` succeeds without a read; after a failure it may be partly
  // filled.
  while (!buf.empty()) {
    auto n = read_at(offset, buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return io::fail(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    offset += *n;
    buf = buf.subspan(*n);
  }
  return {};
}

io::Result<void> File::write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno, "write"));
    }
    // Without this a write that accepts nothing would be repeated forever. Parts written before a
    // failure stay in the file.
    if (n == 0) return io::fail(io::ErrorKind::WriteZero, "failed to write whole buffer");
    offset += static_cast<uint64_t>(n);
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

io::Result<uint64_t> File::len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno, "stat"));
  return static_cast<uint64_t>(st.st_size);
}

io::Result<void> File::set_len(uint64_t len) const {
  for (;;) {
    // Shortening drops the tail; lengthening adds bytes that read as zero.
    if (::ftruncate(fd_, static_cast<off_t>(len)) == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error(errno, "truncate"));
  }
}

io::Result<void> File::sync_all() const {
  for (;;) {
    if (::fsync(fd_) == 0) return {};
    if (errno != EINTR) return std::unexpected(os_error(errno, "sync"));
  }
}

io::Result<std::vector<uint8_t>> File::read_all() const {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    // `out.size()` doubles as the next offset, and only a read of 0 ends the loop: with full
    // reads, 10,000 bytes arrive as 4096, 4096, 1808, then 0.
    auto n = read_at(out.size(), buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return out;
    out.insert(out.end(), buf, buf + *n);
  }
}

}  // namespace kivo::blobs::store::util
