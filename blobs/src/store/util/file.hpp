#pragma once
// `File`: an open file with positional, blocking I/O, as the store's per-blob files need it. Every
// call is one or a few system calls on the calling thread: run them on a blocking thread, never
// on a task's own thread. Move-only; the descriptor is closed when the object goes.
//
// Errors are I/O errors from errno with the operation and the path in the message, e.g.
// "open /s/data/ab...cd.data: No such file or directory (os error 2)", so a report says which
// file failed. Kinds follow errno (ENOSPC is StorageFull, ENOENT NotFound).
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.hpp"

namespace kivo::blobs::store::util {

class File {
public:
  // Read and write; created (mode 0666 before the umask) when missing; never truncated.
  static io::Result<File> open_rw(const std::filesystem::path& path);
  // Read and write an existing file; NotFound when it is missing.
  static io::Result<File> open_rw_existing(const std::filesystem::path& path);
  // Read only.
  static io::Result<File> open_read(const std::filesystem::path& path);
  // Write only; created when missing (mode 0666 before the umask) and truncated.
  static io::Result<File> create_truncate(const std::filesystem::path& path);
  // Read only, and only a regular file (symbolic links followed): anything else is refused after
  // a non-blocking open, so that a FIFO never waits for a writer and a device is never read.
  // `not_regular` is the error for a file of another type. The descriptor keeps O_NONBLOCK, which
  // reads of a regular file ignore. `size`, when given, receives the opened file's size.
  static io::Result<File> open_read_regular(const std::filesystem::path& path, io::Error not_regular,
                                            uint64_t* size = nullptr);

  // Makes the entries of the folder `dir` durable (fsync of the folder), e.g. after a rename.
  static io::Result<void> sync_dir(const std::filesystem::path& dir);

  File() = default;
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Up to buf.size() bytes at `offset`; 0 at or past the end. Retries interrupted reads. Safe
  // from several threads at once (pread).
  io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const;
  // Exactly buf.size() bytes at `offset`, or UnexpectedEof "failed to fill whole buffer".
  io::Result<void> read_exact_at(uint64_t offset, std::span<uint8_t> buf) const;
  // All of `bytes` at `offset`, growing the file as needed (a gap before it is a hole).
  io::Result<void> write_all_at(uint64_t offset, std::span<const uint8_t> bytes) const;
  io::Result<uint64_t> len() const;
  io::Result<void> set_len(uint64_t len) const;
  // Data and metadata to the disk (fsync).
  io::Result<void> sync_all() const;
  // The whole file from offset 0.
  io::Result<std::vector<uint8_t>> read_all() const;

private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  static io::Result<File> open(const std::filesystem::path& path, int flags);
  io::Error os_error(int err, const char* op) const;

  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace kivo::blobs::store::util
