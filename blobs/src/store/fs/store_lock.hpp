#pragma once
// `StoreLock`: the exclusive hold of a store folder. Two stores writing one folder (two processes,
// or two opens in one process) would each keep their own view of the database and the per-blob
// files and overwrite each other's; so opening a store takes an exclusive lock (flock) on the
// file "blobs.lock" in its root and fails at once when someone else holds it.
//
// Closing a store is asynchronous (its tasks stop after the last handle is dropped), so a store of
// this same process that is already closing is waited for instead of refused: a receive that is
// started again right after the previous one ended resumes in the same folder.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace kivo::blobs::store::fs {

class StoreLock {
public:
  // Takes the lock of the store folder `root` (which must exist), creating "blobs.lock". Blocks
  // while a store of this process on the same folder is closing. Fails with ResourceBusy when the
  // folder is held by another process or by a store of this process that is still open; other
  // failures are the I/O errors of opening or locking the file. Run on a blocking thread.
  static io::Result<StoreLock> acquire(const std::filesystem::path& root);

  StoreLock() = default;
  StoreLock(StoreLock&&) noexcept = default;
  StoreLock& operator=(StoreLock&& o) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  ~StoreLock();

  // The store has started to close: another open of its folder in this process waits for the
  // release instead of failing.
  void mark_closing();
  // Tells whether every handle of the store is gone. Such a store is closing even before its
  // task has noticed, so an open that comes right after the last handle was dropped waits too.
  // Called under the lock registry's mutex; it must not block.
  void set_abandoned_check(std::function<bool()> abandoned);
  // Releases the lock (also done by the destructor).
  void release();

  struct Held;

private:
  explicit StoreLock(std::shared_ptr<Held> held) : held_(std::move(held)) {}
  std::shared_ptr<Held> held_;
};

}  // namespace kivo::blobs::store::fs
