#pragma once
// Deferred deletion of blob files. Write commands of a metadata batch only queue (hash, file)
// pairs; the files are removed after the batch's database commit has succeeded, and the queue is
// discarded when it has not, so the files on disk always match the committed rows. A per-hash
// worker about to write a blob's files again withdraws their pairs first (`ProtectHandle`).
//
// A protected pair also stays protected for the rest of the current batch and for the whole next
// one: a deletion queued there (by a command that was sent before the worker recorded the new
// files) is skipped at commit, so it cannot unlink the files the worker has just written. The
// price is that a legitimate deletion of those files within that window leaves them on disk; a
// spare file costs space, a missing one loses data.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/options.hpp"

namespace kivo::blobs::store::fs {

// One of the four files of a blob, in deletion order.
enum class TreeFilePart : uint8_t { Outboard = 0, Data = 1, Sizes = 2, Bitfield = 3 };

// "Outboard", "Data", "Sizes", "Bitfield".
std::string_view debug_name(TreeFilePart part);
// The part's file of `hash` below the store's data folder.
std::filesystem::path part_path(const PathOptions& paths, const Hash& hash, TreeFilePart part);

namespace detail {
struct DeleteShared;
}

class FileTransaction;

// Held by the metadata task: begins one file transaction per write batch.
class DeleteHandle {
public:
  // Takes the lock once; the queue is not changed. At most one transaction exists at a time.
  FileTransaction begin_write();

private:
  friend std::pair<DeleteHandle, class ProtectHandle> make_delete_pair(std::shared_ptr<const PathOptions>);
  explicit DeleteHandle(std::shared_ptr<detail::DeleteShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::DeleteShared> shared_;
};

// Held by every per-hash worker (through the store's task context). Any thread.
class ProtectHandle {
public:
  // Withdraws the pairs of `hash` from the queue (pairs not queued are ignored) and keeps them
  // from being deleted until the end of the next batch. Call before (re)writing those files.
  void protect(const Hash& hash, std::initializer_list<TreeFilePart> parts) {
    protect(hash, std::span<const TreeFilePart>(parts.begin(), parts.size()));
  }
  void protect(const Hash& hash, std::span<const TreeFilePart> parts);

private:
  friend std::pair<DeleteHandle, ProtectHandle> make_delete_pair(std::shared_ptr<const PathOptions>);
  explicit ProtectHandle(std::shared_ptr<detail::DeleteShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::DeleteShared> shared_;
};

// The deletion side of one metadata write batch. Dropping it without `commit` discards the queue
// and removes nothing.
class FileTransaction {
public:
  FileTransaction(FileTransaction&& other) noexcept : shared_(std::move(other.shared_)) {}
  FileTransaction& operator=(FileTransaction&&) = delete;
  ~FileTransaction();

  // Queues the pairs of `hash`, in the order given; a pair is held once.
  void del(const Hash& hash, std::initializer_list<TreeFilePart> parts) {
    del(hash, std::span<const TreeFilePart>(parts.begin(), parts.size()));
  }
  void del(const Hash& hash, std::span<const TreeFilePart> parts);
  // Removes every queued file, smallest hash first and within a hash outboard, data, sizes,
  // bitfield; a missing file is skipped silently, any other failure logged as a warning. Holds
  // the lock for the whole pass. Call only after the database commit succeeded.
  void commit();

private:
  friend class DeleteHandle;
  explicit FileTransaction(std::shared_ptr<detail::DeleteShared> shared) : shared_(std::move(shared)) {}
  void release();
  std::shared_ptr<detail::DeleteShared> shared_;
};

// One new, empty deletion queue over the store's paths, and its two handles.
std::pair<DeleteHandle, ProtectHandle> make_delete_pair(std::shared_ptr<const PathOptions> paths);

namespace delete_set {
inline std::pair<DeleteHandle, ProtectHandle> pair(std::shared_ptr<const PathOptions> paths) {
  return make_delete_pair(std::move(paths));
}
}  // namespace delete_set

}  // namespace kivo::blobs::store::fs
