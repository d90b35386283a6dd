#pragma once
// The key-value database: one file, named typed tables, one write transaction at a time and any
// number of read snapshots. Built on LMDB.
//
// Threads: a `Database` handle may be used from any thread. A write transaction must end (commit
// or drop) on the thread that began it and must not be held across a co_await: run a whole batch
// of work inside one blocking call. Read transactions and their tables are not tied to a thread
// and may be handed to another task, used by one thread at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/db/codec.hpp"
#include "base/db/error.hpp"
#include "base/db/table.hpp"

namespace kivo::db {

// The engine operations a fault injector can make fail.
enum class Operation { Open, OpenTable, BeginRead, BeginWrite, Commit, Get, Put, Delete, Scan };

// Asked before each engine operation (with the table's name where there is one); a non-zero
// result makes the operation fail with that error number as if the engine had returned it. For
// tests of failure paths; production code leaves it empty.
using FaultInjector = std::function<int(Operation, std::string_view table)>;

struct OpenOptions {
  // The largest size the file may grow to. Address space only: the file stays as small as its
  // contents. 1 TiB is more than any store needs; writes fail with an Error whose is_full() holds
  // once it is reached.
  uint64_t map_size = uint64_t{1} << 40;
  // Named tables the file may hold (our own bookkeeping table not counted).
  unsigned max_tables = 126;
  // Read transactions open at once, snapshots held by other tasks included.
  unsigned max_readers = 510;
  // Sync every commit to the disk. Off, a commit is as safe as the process (a crash of the
  // machine may lose the latest ones); only for databases that are thrown away afterwards.
  bool durable = true;
  FaultInjector faults;
};

class WriteTransaction;
class ReadTransaction;

class Database {
public:
  // The newest file format, and the oldest one this code still reads.
  static constexpr uint8_t kFormatVersion = 1;
  static constexpr uint8_t kOldestReadableFormat = 1;

  // Creates the file (and its lock file "<path>-lock" beside it) when missing, else opens it.
  // Errors: Open (cannot create or open, not our file, written by a newer format) and
  // NeedsUpgrade (an older format this code no longer reads).
  static Result<Database> open(const std::filesystem::path& path, OpenOptions options = {});

  Database() = default;
  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database() = default;

  // Waits while another thread holds the write transaction; fails when this thread already holds
  // one (that would wait forever).
  Result<WriteTransaction> begin_write();
  Result<ReadTransaction> begin_read();

  bool is_open() const { return env_ != nullptr; }
  const std::filesystem::path& path() const;
  // Releases this handle. The file closes once the transactions and tables still held elsewhere
  // (snapshots) are gone too.
  void close() { env_.reset(); }

private:
  std::shared_ptr<detail::Env> env_;
};

// A nested transaction inside a write transaction: the transaction's tables act inside it until
// it is released (its changes join the enclosing level) or rolled back (they vanish; the
// enclosing level is untouched, even after a failed write such as a full map). Dropping an
// unreleased savepoint rolls it back. Savepoints end innermost first. Each one allocates about
// 3 MiB of bookkeeping (the engine's nested transaction), so they suit rare, large steps rather
// than one per small change.
class Savepoint {
public:
  Savepoint(Savepoint&& other) noexcept : txn_(std::move(other.txn_)), level_(other.level_), id_(other.id_) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() { rollback(); }

  Result<void> release();
  void rollback();

private:
  friend class WriteTransaction;
  Savepoint(std::shared_ptr<detail::TxnState> txn, size_t level, uint64_t id)
      : txn_(std::move(txn)), level_(level), id_(id) {}
  bool live() const;
  std::shared_ptr<detail::TxnState> txn_;
  size_t level_;
  uint64_t id_;
};

class WriteTransaction {
public:
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) noexcept = default;
  // Drops every change of an uncommitted transaction.
  ~WriteTransaction();

  // Opens the table, creating it and recording its types when missing. Errors: Table (recorded
  // types differ, the name is reserved, the engine refused); Transaction (the transaction ended,
  // or a savepoint is open: tables are opened at the outer level).
  template <Codec K, Codec V> Result<Table<K, V>> open_table(TableDefinition<K, V> def) {
    auto raw = open_raw(def.name, K::type(), V::type());
    if (!raw) return std::unexpected(raw.error());
    return Table<K, V>(std::move(*raw));
  }

  Result<Savepoint> savepoint();
  // Stores every change at once. Open savepoints are rolled back first. On failure nothing of the
  // transaction is stored. Either way the transaction has ended.
  Result<void> commit();
  void abort();

private:
  friend class Database;
  explicit WriteTransaction(std::shared_ptr<detail::TxnState> state) : state_(std::move(state)) {}
  Result<detail::RawTable> open_raw(std::string_view name, TypeInfo key, TypeInfo value);
  std::shared_ptr<detail::TxnState> state_;
};

// A consistent snapshot of the last committed state. It lasts until this object and every table
// opened in it are gone.
class ReadTransaction {
public:
  // Errors: Table when the table did not exist in this snapshot or has other recorded types.
  template <Codec K, Codec V> Result<ReadOnlyTable<K, V>> open_table(TableDefinition<K, V> def) const {
    auto raw = open_raw(def.name, K::type(), V::type());
    if (!raw) return std::unexpected(raw.error());
    return ReadOnlyTable<K, V>(std::move(*raw));
  }

private:
  friend class Database;
  explicit ReadTransaction(std::shared_ptr<detail::TxnState> state) : state_(std::move(state)) {}
  Result<detail::RawTable> open_raw(std::string_view name, TypeInfo key, TypeInfo value) const;
  std::shared_ptr<detail::TxnState> state_;
};

}  // namespace kivo::db
