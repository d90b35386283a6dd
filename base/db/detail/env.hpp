#pragma once
// Shared state of one open database and of one transaction. Only the database's own .cpp files
// include this (it pulls in the engine's header).
#include <lmdb.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/db/codec.hpp"
#include "base/db/database.hpp"
#include "base/db/error.hpp"

namespace kivo::db::detail {

// Our bookkeeping table: the format version and the recorded types of every table.
inline constexpr std::string_view kMetaTable = "kivo-db-meta";
inline constexpr std::string_view kFormatKey = "format";
inline constexpr std::string_view kTablePrefix = "table:";

struct TableEntry {
  MDB_dbi dbi = 0;
  // Absent for a table found in the file without a record (not made by this layer).
  std::optional<TypeInfo> key;
  std::optional<TypeInfo> value;
  // Position in the order handles became usable by every transaction. A read transaction may use
  // the tables whose order is below the count it saw when it began: the engine hands a snapshot
  // only the handles that existed at its start.
  size_t order = 0;
};

struct Env {
  MDB_env* env = nullptr;
  std::filesystem::path path;
  OpenOptions options;
  MDB_dbi meta_dbi = 0;
  // Guards `tables`; also held across the commit of a transaction that created tables, so that a
  // snapshot begun at the same time never sees a table whose handle it cannot use.
  std::mutex mutex;
  std::map<std::string, TableEntry, std::less<>> tables;
  // The thread holding the write transaction, if any: a second begin on that thread would wait on
  // itself forever.
  std::atomic<std::thread::id> writer{};

  Env() = default;
  Env(const Env&) = delete;
  ~Env() {
    if (env) mdb_env_close(env);
  }

  int fault(Operation op, std::string_view table = {}) const {
    return options.faults ? options.faults(op, table) : 0;
  }
};

struct TxnState {
  // Declared first so that it is destroyed last: the environment outlives its transactions.
  std::shared_ptr<Env> env;
  bool read_only = false;
  // Write: the root transaction first, then one child per open savepoint. Read: one entry.
  std::vector<MDB_txn*> levels;
  // Distinguishes successive savepoints at the same depth, so that a cursor of an ended savepoint
  // is recognised as dead.
  std::vector<uint64_t> level_ids;
  uint64_t next_level_id = 1;
  bool ended = false;
  size_t known_tables = 0;
  std::thread::id thread;
  // Tables created (or given their types) by this write transaction; they join `env->tables`
  // when it commits.
  std::vector<std::pair<std::string, TableEntry>> pending;

  ~TxnState() { end(); }

  MDB_txn* current() const { return levels.back(); }
  // Aborts whatever is still open.
  void end() {
    if (ended || levels.empty()) return;
    ended = true;
    mdb_txn_abort(levels.front());  // aborts open children too
    levels.clear();
    level_ids.clear();
    if (!read_only) env->writer.store(std::thread::id());
  }
};

std::string describe_code(const Env& env, int code);

}  // namespace kivo::db::detail
