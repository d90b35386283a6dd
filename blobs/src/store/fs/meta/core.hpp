#pragma once
// The metadata task's blocking half: it owns the database and runs whole batches of commands in
// one transaction each. Every method runs a batch from its first database call to its last (the
// commit included) inside one call, so that no transaction outlives the call: the task's async
// half hands each call to a blocking thread and never holds a transaction across a suspension.
//
// A failing command is answered with its error and leaves nothing behind; the rest of its batch
// goes on. A command that failed in the middle of its writes (a storage failure, which may also
// have spoiled the transaction) makes the batch start over without it: the transaction is dropped
// and the commands before it run again, so their answers and deletions match what is committed.
// (Nested transactions would undo a single command, but cost megabytes of allocation each.) Answers of a write batch are held
// until the batch has committed; a failed commit answers all of them with its error. Only an
// error that leaves the database unusable (`ActorError::is_fatal`) is returned, and it ends the
// task.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/db/database.hpp"
#include "blobs/src/store/fs/delete_set.hpp"
#include "blobs/src/store/fs/meta/handlers.hpp"
#include "blobs/src/store/fs/meta/proto.hpp"
#include "blobs/src/store/fs/options.hpp"

namespace kivo::blobs::store::fs::meta {

// Owner of the open database. Released once; the file closes when the snapshots still held
// elsewhere are gone too.
class DbWrapper {
public:
  explicit DbWrapper(db::Database db) : db_(std::move(db)) {}
  DbWrapper(DbWrapper&& other) noexcept : db_(std::exchange(other.db_, std::nullopt)) {}
  DbWrapper& operator=(DbWrapper&&) = delete;
  ~DbWrapper() { release(); }

  // The database; a programming error once released.
  db::Database& get();
  bool is_open() const { return db_.has_value(); }
  // Logs "closing database", closes it and logs "database closed"; nothing when already done.
  void release();

private:
  std::optional<db::Database> db_;
};

// How long the metadata task's last write batch took to commit, for tasks that pace themselves
// by it. Any thread may read it.
class CommitPace {
public:
  void record(std::chrono::steady_clock::duration took) {
    last_us_.store(std::chrono::duration_cast<std::chrono::microseconds>(took).count(), std::memory_order_relaxed);
  }
  // True once a commit has been measured and the last one took less than `limit`.
  bool faster_than(std::chrono::microseconds limit) const {
    int64_t last = last_us_.load(std::memory_order_relaxed);
    return last >= 0 && last < limit.count();
  }

private:
  std::atomic<int64_t> last_us_{-1};
};

// Settings of the metadata task beyond the batch limits.
struct ActorSettings {
  // How the database file is opened (map size; fault injection in tests).
  db::OpenOptions db;
  // The clock of automatic tag names.
  Clock now = [] { return std::chrono::system_clock::now(); };
  // Where the task tells how long its commits take; none: nobody asks.
  std::shared_ptr<CommitPace> pace;
};

class Core {
public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Creates or opens the database at `path` and makes sure the four tables exist (creating the
  // missing ones in one write transaction). Logs "creating or opening meta database at {}".
  static ActorResult<std::shared_ptr<Core>> open(const std::filesystem::path& path, DeleteHandle delete_handle,
                                                 BatchOptions options, ActorSettings settings = {});

  const BatchOptions& options() const { return options_; }
  const Protected& protected_hashes() const { return protected_; }

  // Runs read-only commands in the read batch's transaction, answering each as it is handled. The
  // first chunk of a batch begins the transaction in `snapshot`; later chunks reuse it, so one
  // read batch is one read transaction.
  ActorResult<void> run_read_chunk(TxnNum op, std::vector<ReadOnlyCommand>& cmds,
                                   std::optional<ReadOnlyTables>& snapshot);
  // Runs a write batch in one write transaction and commits it, then carries out the file
  // deletions it queued and sends the held answers. Commands not started when `deadline` passed
  // (never the first) are handed back for the next batch.
  ActorResult<std::vector<NonTopLevelCommand>> run_write_batch(TxnNum op, std::vector<NonTopLevelCommand> cmds,
                                                               Deadline deadline);
  // Top-level commands other than Shutdown, which the task handles itself (`close`).
  ActorResult<void> handle_toplevel(TxnNum op, TopLevelCommand& cmd);
  void close() { db_.release(); }
  bool is_open() const { return db_.is_open(); }

private:
  Core(DbWrapper db, DeleteHandle delete_handle, BatchOptions options, ActorSettings settings)
      : db_(std::move(db)), delete_(std::move(delete_handle)), options_(options), settings_(std::move(settings)) {}

  DbWrapper db_;
  DeleteHandle delete_;
  BatchOptions options_;
  ActorSettings settings_;
  Protected protected_;
};

}  // namespace kivo::blobs::store::fs::meta
