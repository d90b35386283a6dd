#pragma once
// `TreeFileHandle`: the per-hash cell that holds a blob's `TreeFileStorage`, behind a reader-writer
// lock, with a version that every published change advances and that wakes every watcher. Copies
// share the cell. The hash's worker keeps one as its per-hash state; readers and observers hold
// copies; when the last copy goes, the state is dropped and its files are closed.
//
// Locking: readers take the lock shared for one read, one bitfield copy or one size query; a
// write batch holds it exclusively for its whole run (file writes included), so readers see the
// state before or after a batch, never half of one. Never hold it across a co_await: blocking
// work under the lock runs on a blocking thread.
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/async/select.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/store/fs/tree_file/storage.hpp"
#include "tree/src/io/outboard.hpp"

namespace kivo::blobs::store::fs {

class TreeFileStorageSubscriber;

class TreeFileHandle {
public:
  // A new cell in the initial (unloaded) state.
  TreeFileHandle() : cell_(watch::channel<TreeFileStorage>(TreeFileStorage()).first) {}

  // Runs `f(const TreeFileStorage&)` under the read lock and returns its result.
  template <class F> auto read(F&& f) const {
    auto ref = cell_.borrow();
    return std::forward<F>(f)(*ref);
  }
  // Runs `f(TreeFileStorage&)` under the write lock; when it returns true the change is published
  // (version advanced, watchers woken). Returns what `f` returned.
  template <class F> bool modify(F&& f) { return cell_.send_if_modified(std::forward<F>(f)); }

  // Back to Initial: publishes, then drops the old state outside the lock. Run when a worker is
  // recycled into the pool, reused for another hash, or restarted.
  void reset();
  // A complete storage for a blob that is absent or partial (closing the old state's files);
  // otherwise (not loaded, already complete, poisoned) the new storage is dropped. Publishes in
  // both cases.
  void complete(CompleteStorage storage);

  // A watcher that has seen the current version.
  TreeFileStorageSubscriber subscribe() const;
  uint64_t version() const { return cell_.version(); }
  // Copies of this handle alive, this one included.
  size_t handle_count() const { return cell_.sender_count(); }

private:
  watch::Sender<TreeFileStorage> cell_;
};

// One watcher of a handle, remembering the last version it saw.
class TreeFileStorageSubscriber {
public:
  enum class Outcome { Changed, CellClosed, ReceiverClosed };

  // Waits for a published change (several in a row count as one), for every handle of the cell to
  // be gone, or for the receiver of `updates` to close, whichever comes first; when several are
  // ready the one looked at first is picked at random.
  template <class T> asio::awaitable<Outcome> update_or_closed(const mpsc::Sender<T>& updates) {
    auto closed = updates.closed_branch();
    auto r = co_await kivo::select(rx_, closed);
    if (r.index() == 1) co_return Outcome::ReceiverClosed;
    co_return std::get<0>(r).has_value() ? Outcome::Changed : Outcome::CellClosed;
  }

  // Waits for a published change; false once every handle of the cell is gone.
  asio::awaitable<bool> changed() {
    auto r = co_await rx_.changed();
    co_return r.has_value();
  }

  // The current state's bitfield (read lock), marking the version seen.
  Bitfield bitfield() {
    auto ref = rx_.borrow_and_update();
    return ref->bitfield();
  }

private:
  friend class TreeFileHandle;
  explicit TreeFileStorageSubscriber(watch::Receiver<TreeFileStorage> rx) : rx_(std::move(rx)) {}
  watch::Receiver<TreeFileStorage> rx_;
};

// The blob's data for the encoder, read through the handle (read lock per read): the memory
// buffer, the data file or the partial blob's data, exactly `len` bytes or an error; "initial",
// "loading" and "poisoned storage" (kind Other) before a state is loaded or after a failure,
// not found for an absent blob.
class DataReader final : public tree::ReadBytesAt {
public:
  explicit DataReader(TreeFileHandle handle) : handle_(std::move(handle)) {}
  io::Result<Bytes> read_bytes_at(uint64_t offset, size_t len) const override;

private:
  TreeFileHandle handle_;
};

// The blob's outboard bytes, read through the handle: the count read (0 at or past the end), with
// the same errors as `DataReader` for states without an outboard.
class OutboardReader {
public:
  explicit OutboardReader(TreeFileHandle handle) : handle_(std::move(handle)) {}
  io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const;

private:
  TreeFileHandle handle_;
};

// The error of a reader for a state without data: "initial", "loading", "poisoned storage", or
// not found for an absent blob; none for a state that has data.
std::optional<io::Error> unreadable_state_error(const TreeFileStorage& s);

}  // namespace kivo::blobs::store::fs
