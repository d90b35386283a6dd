#pragma once
// `TreeFileStorage`: the storage state of one blob, as its hash's worker holds it.
//
//   Initial     not loaded yet (a new worker, or one reset for reuse)
//   Loading     one job is loading it; the others wait
//   Absent      the database has no entry; nothing is stored
//   PartialMem  a partial blob in memory; exists only while one write batch runs
//   PartialFile a partial blob in its four files
//   Complete    a complete blob
//   Poisoned    left in the cell while an operation has taken the state out, and kept when a load
//               or write failed; holds the failure that caused it, if any
//
// The blob whose hash is the hash of no bytes is always complete, with empty data and outboard.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "base/error.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/entry_state.hpp"
#include "blobs/src/store/fs/tree_file/complete.hpp"
#include "blobs/src/store/fs/tree_file/partial_file.hpp"
#include "blobs/src/store/util/partial_mem_storage.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::store::fs {

struct StorageInitial {};
struct StorageLoading {};
struct StorageAbsent {};
struct StoragePoisoned {
  // The failure that poisoned the blob; empty when the state was only taken out (persist).
  AnyError cause;
};

// What a write batch needs to know about its blob and store.
struct BlobContext {
  Hash hash;
  BlobPaths paths;
  InlineLimits limits;
  // Withdraws queued deletions of the blob's four files before they are written again.
  std::function<void()> protect_files;
};

class TreeFileStorage {
public:
  using Variant = std::variant<StorageInitial, StorageLoading, StorageAbsent, util::PartialMemStorage,
                               PartialFileStorage, CompleteStorage, StoragePoisoned>;

  TreeFileStorage() : value_(StorageInitial{}) {}
  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  TreeFileStorage(T&& v) : value_(std::forward<T>(v)) {}

  static TreeFileStorage poisoned(AnyError cause = {}) { return StoragePoisoned{std::move(cause)}; }
  // Complete with empty data and outboard.
  static TreeFileStorage empty_blob() { return CompleteStorage{Bytes(), Bytes()}; }

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  template <class T> bool is() const { return std::holds_alternative<T>(value_); }
  template <class T> const T* get() const { return std::get_if<T>(&value_); }
  template <class T> T* get() { return std::get_if<T>(&value_); }

  // The blob as an observer sees it: absent is size 0 without chunks, partial its bitfield,
  // complete its size with every chunk. A poisoned blob reads as absent (observers learn of the
  // failure from the readers). Initial and Loading have none: callers load first, so asking is
  // a programming error (std::logic_error).
  Bitfield bitfield() const;

  // "Initial", "Loading", "Absent", "PartialMem", "PartialFile", "Complete", "Poisoned".
  std::string_view name() const;

  // The next state after writing a verified batch, and the entry state the database must learn
  // (none when it need not learn anything). `batch_bitfield` holds the size the batch claims and
  // the chunks its leaves cover. A poisoned blob refuses the batch with "poisoned storage" (its
  // cause kept), since a failure hidden here would report lost data as written.
  struct WriteOutcome;
  static io::Result<WriteOutcome> write_batch(TreeFileStorage state, std::span<const tree::TreeContentItem> batch,
                                              const Bitfield& batch_bitfield, const BlobContext& ctx);

private:
  Variant value_;
};

struct TreeFileStorage::WriteOutcome {
  TreeFileStorage state;
  std::optional<EntryState<Bytes>> entry;
};

// The error a reader of a poisoned blob gets: "poisoned storage", of the cause's kind when there
// is one (so a full disk stays StorageFull), with the cause as its source.
io::Error poisoned_error(const StoragePoisoned& p);

}  // namespace kivo::blobs::store::fs
