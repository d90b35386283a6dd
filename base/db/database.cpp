/*
 * Opens an LMDB file and runs typed tables, write transactions with nested savepoints, and read
 * snapshots on top of it. Opening loads each table's handle and recorded types into a map in the
 * shared Env, and each transaction keeps that Env alive through its state. A write transaction
 * gathers newly opened or newly typed tables in a pending list and moves them into the shared map
 * only once its commit succeeds. The Env's mutex ties that step to the start of read transactions,
 * so a reader's table count matches its snapshot. Savepoints are child transactions stacked as
 * levels, the root at index 0.
 */
#include "base/db/database.hpp"

#include <fmt/format.h>

#include <cassert>
#include <cstring>

#include "base/db/detail/env.hpp"

namespace kivo::db {

std::string TypeInfo::describe() const {
  if (fixed_width) return fmt::format("\"{}\" ({} bytes)", name, *fixed_width);
  return fmt::format("\"{}\" (variable width)", name);
}

namespace detail {

std::string describe_code(const Env& env, int code) {
  // The general LMDB text does not say how large the limit is, so this case adds the configured
  // size.
  if (code == MDB_MAP_FULL)
    return fmt::format("the database is full: its map size of {} bytes is reached", env.options.map_size);
  return mdb_strerror(code);
}

}  // namespace detail

namespace {

using detail::Env;
using detail::TableEntry;
using detail::TxnState;

// MDB_val has no const form, hence the cast; LMDB only reads the keys and values passed in this
// way. The result is a view, so the bytes must outlive the call that uses it.
MDB_val val(std::span<const uint8_t> bytes) { return MDB_val{bytes.size(), const_cast<uint8_t*>(bytes.data())}; }
MDB_val val(std::string_view text) { return MDB_val{text.size(), const_cast<char*>(text.data())}; }
// The span points into LMDB's own memory. It is valid until the transaction ends or, in a write
// transaction, until its next update, so copy what must last longer.
std::span<const uint8_t> span_of(const MDB_val& v) { return {static_cast<const uint8_t*>(v.mv_data), v.mv_size}; }

// Stored form of a table's types: per type a flag byte (1 when fixed), the width as 4 bytes
// little-endian, the name's length as 2 bytes little-endian and the name.
void encode_type(const TypeInfo& t, std::vector<uint8_t>& out) {
  // For example, {"u64", 8} becomes 01, 08 00 00 00, 03 00 and the three letters: 10 bytes in all.
  out.push_back(t.fixed_width ? 1 : 0);
  uint32_t w = t.fixed_width.value_or(0);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  // The cap makes the length fit its two bytes, and the same n limits the letters written, so
  // length and text agree.
  uint16_t n = static_cast<uint16_t>(std::min<size_t>(t.name.size(), 0xffff));
  out.push_back(static_cast<uint8_t>(n));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.insert(out.end(), t.name.begin(), t.name.begin() + n);
}

// Takes one type off the front of `in` and advances it, so a second call reads the type that
// follows. On nullopt `in` is left where it was.
std::optional<TypeInfo> decode_type(std::span<const uint8_t>& in) {
  // The header is 7 bytes: 1 for the flag, 4 for the width and 2 for the name length. Checking
  // this first keeps the fixed offsets below inside the span.
  if (in.size() < 7 || in[0] > 1) return std::nullopt;
  TypeInfo t;
  uint32_t w = 0;
  for (int i = 0; i < 4; ++i) w |= uint32_t{in[1 + i]} << (8 * i);
  // Without the flag the width bytes are ignored, so a variable width stays distinct from a fixed
  // width of 0.
  if (in[0] == 1) t.fixed_width = w;
  size_t n = in[5] | (size_t{in[6]} << 8);
  if (in.size() < 7 + n) return std::nullopt;
  t.name.assign(reinterpret_cast<const char*>(in.data() + 7), n);
  in = in.subspan(7 + n);
  return t;
}

std::vector<uint8_t> encode_types(const TypeInfo& key, const TypeInfo& value) {
  std::vector<uint8_t> out;
  encode_type(key, out);
  encode_type(value, out);
  return out;
}

std::optional<std::pair<TypeInfo, TypeInfo>> decode_types(std::span<const uint8_t> in) {
  auto key = decode_type(in);
  if (!key) return std::nullopt;
  auto value = decode_type(in);
  // Bytes left over after the second type mean damage just as a short record does.
  if (!value || !in.empty()) return std::nullopt;
  return std::pair(std::move(*key), std::move(*value));
}

// Both types of `entry` must be present, since they are dereferenced; callers rule out an entry
// without recorded types first.
Error type_mismatch(std::string_view name, const TableEntry& entry, const TypeInfo& key, const TypeInfo& value) {
  return Error(ErrorKind::Table,
               fmt::format("table \"{}\" holds keys of type {} and values of type {}, not keys of type {} and values "
                           "of type {}",
                           name, entry.key->describe(), entry.value->describe(), key.describe(), value.describe()));
}

// Reads every named table of the file, then creates or checks our bookkeeping table, inside one
// write transaction. Handles opened here become usable by every later transaction.
Result<void> bootstrap(Env& env) {
  const std::string file = env.path.string();
  auto open_error = [&](std::string what, int rc) {
    return Error(ErrorKind::Open, fmt::format("opening database {} failed: {}: {}", file, what, describe_code(env, rc)), rc);
  };
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env.env, nullptr, 0, &txn)) return std::unexpected(open_error("begin", rc));
  // Holds a reference to the pointer, not a copy, so setting `txn` to null disarms it. Until then
  // every early return aborts the transaction and the file stays unchanged.
  struct Abort {
    MDB_txn*& t;
    ~Abort() {
      if (t) mdb_txn_abort(t);
    }
  } abort{txn};

  MDB_dbi main = 0;
  // A null name opens LMDB's unnamed main table, whose keys include the names of all named tables.
  if (int rc = mdb_dbi_open(txn, nullptr, 0, &main)) return std::unexpected(open_error("main table", rc));
  std::vector<std::string> names;
  {
    MDB_cursor* cursor = nullptr;
    if (int rc = mdb_cursor_open(txn, main, &cursor)) return std::unexpected(open_error("listing tables", rc));
    MDB_val k, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    while (rc == 0) {
      std::string name(static_cast<const char*>(k.mv_data), k.mv_size);
      // Names go to LMDB as C strings, so a key with a NUL inside would be cut short and could
      // open a different table.
      if (name.find('\0') == std::string::npos) names.push_back(std::move(name));
      rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cursor);
    // The loop stops on any non-zero code, and only MDB_NOTFOUND means the end was reached. An
    // empty main table gives it on the first call, which leaves `names` empty.
    if (rc != MDB_NOTFOUND) return std::unexpected(open_error("listing tables", rc));
  }

  bool have_meta = false;
  for (const auto& name : names) {
    MDB_dbi dbi = 0;
    int rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (rc == MDB_INCOMPATIBLE) continue;  // a plain row of the main table, not a table
    if (rc) return std::unexpected(open_error("table \"" + name + "\"", rc));
    // The bookkeeping table is kept out of `env.tables`, so it takes no order number and cannot be
    // found there by name.
    if (name == detail::kMetaTable) {
      env.meta_dbi = dbi;
      have_meta = true;
    } else {
      // Types are absent and the order is 0 for now; both are filled in further down, the types
      // only if a record exists.
      env.tables.emplace(name, TableEntry{dbi, std::nullopt, std::nullopt, 0});
    }
  }

  if (!have_meta) {
    // Only a file without any named table counts as new. This check comes before the first write,
    // so a foreign file is refused rather than marked as ours.
    if (!env.tables.empty())
      return std::unexpected(Error(ErrorKind::Open, fmt::format("opening database {} failed: the file holds tables "
                                                                "but no format version; it was not made by this program",
                                                                file)));
    std::string meta(detail::kMetaTable);
    if (int rc = mdb_dbi_open(txn, meta.c_str(), MDB_CREATE, &env.meta_dbi))
      return std::unexpected(open_error("creating the format record", rc));
    uint8_t version = Database::kFormatVersion;
    MDB_val k = val(detail::kFormatKey), v{1, &version};
    if (int rc = mdb_put(txn, env.meta_dbi, &k, &v, 0)) return std::unexpected(open_error("writing the format record", rc));
  } else {
    MDB_val k = val(detail::kFormatKey), v;
    int rc = mdb_get(txn, env.meta_dbi, &k, &v);
    if (rc == MDB_NOTFOUND || (rc == 0 && v.mv_size != 1))
      return std::unexpected(Error(ErrorKind::Open, fmt::format("opening database {} failed: its format record is "
                                                                "missing or damaged",
                                                                file)));
    if (rc) return std::unexpected(open_error("reading the format record", rc));
    // Copied out because `v` points into the transaction's memory.
    uint8_t version = *static_cast<const uint8_t*>(v.mv_data);
    // Too old gets its own kind of error, carrying the version found, so that a caller can tell it
    // from a file that cannot be opened.
    if (version < Database::kOldestReadableFormat)
      return std::unexpected(Error::needs_upgrade(
          fmt::format("database {} has format version {}, which this program no longer reads", file, version), version));
    if (version > Database::kFormatVersion)
      return std::unexpected(Error(ErrorKind::Open, fmt::format("opening database {} failed: its format version {} is "
                                                                "newer than this program knows ({})",
                                                                file, version, Database::kFormatVersion)));
    for (auto& [name, entry] : env.tables) {
      std::string record_key = std::string(detail::kTablePrefix) + name;
      MDB_val rk = val(record_key), rv;
      int rc2 = mdb_get(txn, env.meta_dbi, &rk, &rv);
      // No record is not an error: the entry stays untyped until a write transaction opens the
      // table and records its types.
      if (rc2 == MDB_NOTFOUND) continue;
      if (rc2) return std::unexpected(open_error("reading the types of table \"" + name + "\"", rc2));
      auto types = decode_types(span_of(rv));
      if (!types)
        return std::unexpected(Error(ErrorKind::Open, fmt::format("opening database {} failed: the recorded types of "
                                                                  "table \"{}\" are damaged",
                                                                  file, name)));
      entry.key = std::move(types->first);
      entry.value = std::move(types->second);
    }
  }

  // Orders run from 0 without gaps, so "order < number of tables at some moment" tells whether a
  // table existed then. Three tables get 0, 1 and 2, and the next one created gets 3.
  size_t order = 0;
  for (auto& [name, entry] : env.tables) entry.order = order++;
  MDB_txn* t = txn;
  // mdb_txn_commit frees the transaction even when it fails, so the guard must be disarmed first
  // or it would abort freed memory.
  txn = nullptr;
  if (int rc = mdb_txn_commit(t)) return std::unexpected(open_error("commit", rc));
  return {};
}

}  // namespace

Result<Database> Database::open(const std::filesystem::path& path, OpenOptions options) {
  auto env = std::make_shared<Env>();
  env->path = path;
  env->options = std::move(options);
  const std::string file = path.string();
  auto fail = [&](std::string_view what, int rc) {
    return std::unexpected(
        Error(ErrorKind::Open, fmt::format("opening database {} failed: {}: {}", file, what, detail::describe_code(*env, rc)), rc));
  };
  if (int rc = env->fault(Operation::Open)) return fail("open", rc);
  if (int rc = mdb_env_create(&env->env)) return fail("create", rc);
  if (int rc = mdb_env_set_mapsize(env->env, env->options.map_size)) return fail("map size", rc);
  // The extra slot is for the bookkeeping table, so `max_tables` counts the caller's tables only.
  // LMDB accepts this limit and the reader limit only before the environment is opened.
  if (int rc = mdb_env_set_maxdbs(env->env, env->options.max_tables + 1)) return fail("table count", rc);
  if (int rc = mdb_env_set_maxreaders(env->env, env->options.max_readers)) return fail("reader count", rc);
  // One file with its lock file beside it; read transactions not bound to a thread, so that a
  // snapshot can move to another task.
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS;
  // Commits then return without flushing to disk: faster, but a system crash can lose the latest
  // ones or damage the file.
  if (!env->options.durable) flags |= MDB_NOSYNC | MDB_NOMETASYNC;
  if (int rc = mdb_env_open(env->env, file.c_str(), flags, 0644)) return fail("open", rc);
  if (auto r = bootstrap(*env); !r) return std::unexpected(r.error());
  Database db;
  db.env_ = std::move(env);
  return db;
}

const std::filesystem::path& Database::path() const {
  assert(env_ && "database not open");
  return env_->path;
}

Result<WriteTransaction> Database::begin_write() {
  if (!env_) return std::unexpected(Error(ErrorKind::Transaction, "the database is closed"));
  // LMDB allows one writer at a time and makes a second one wait. A thread waiting for its own
  // transaction would never wake, so that case is refused here, while other threads simply block
  // in mdb_txn_begin.
  if (env_->writer.load() == std::this_thread::get_id())
    return std::unexpected(Error(ErrorKind::Transaction, "this thread already holds the write transaction"));
  if (int rc = env_->fault(Operation::BeginWrite))
    return std::unexpected(
        Error(ErrorKind::Transaction, "beginning a write transaction failed: " + detail::describe_code(*env_, rc), rc));
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_->env, nullptr, 0, &txn))
    return std::unexpected(
        Error(ErrorKind::Transaction, "beginning a write transaction failed: " + detail::describe_code(*env_, rc), rc));
  env_->writer.store(std::this_thread::get_id());
  auto state = std::make_shared<TxnState>();
  state->env = env_;
  state->levels.push_back(txn);
  // Level indexes are reused after a savepoint ends but ids are not, which lets Savepoint::live()
  // tell a new level from an old one at the same index.
  state->level_ids.push_back(state->next_level_id++);
  state->thread = std::this_thread::get_id();
  return WriteTransaction(std::move(state));
}

Result<ReadTransaction> Database::begin_read() {
  if (!env_) return std::unexpected(Error(ErrorKind::Transaction, "the database is closed"));
  if (int rc = env_->fault(Operation::BeginRead))
    return std::unexpected(
        Error(ErrorKind::Transaction, "beginning a read transaction failed: " + detail::describe_code(*env_, rc), rc));
  auto state = std::make_shared<TxnState>();
  state->env = env_;
  state->read_only = true;
  // commit() holds this mutex while it commits and publishes new tables. Taking the snapshot and
  // the table count under it keeps the two in step; otherwise a commit in between could make a
  // table count as known that the snapshot lacks.
  std::lock_guard lock(env_->mutex);
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_->env, nullptr, MDB_RDONLY, &txn))
    return std::unexpected(
        Error(ErrorKind::Transaction, "beginning a read transaction failed: " + detail::describe_code(*env_, rc), rc));
  state->levels.push_back(txn);
  state->level_ids.push_back(state->next_level_id++);
  state->known_tables = env_->tables.size();
  return ReadTransaction(std::move(state));
}

WriteTransaction::~WriteTransaction() { abort(); }

void WriteTransaction::abort() {
  if (!state_) return;
  // An LMDB write transaction belongs to the thread that began it. One that has already ended may
  // be dropped from any thread.
  assert(state_->ended || state_->thread == std::this_thread::get_id());
  // Also reached after a commit, because the destructor calls abort(), so end() has to accept a
  // state that has ended.
  state_->end();
}

Result<detail::RawTable> WriteTransaction::open_raw(std::string_view name, TypeInfo key, TypeInfo value) {
  if (!state_ || state_->ended) return std::unexpected(Error(ErrorKind::Transaction, "the write transaction has ended"));
  // Inside a savepoint, a rollback would undo the table and its type record while the pending list
  // still named them.
  if (state_->levels.size() > 1)
    return std::unexpected(Error(ErrorKind::Transaction, "tables are opened outside savepoints"));
  Env& env = *state_->env;
  if (name == detail::kMetaTable)
    return std::unexpected(Error(ErrorKind::Table, fmt::format("table name \"{}\" is reserved", name)));
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return std::unexpected(Error(ErrorKind::Table, "a table name must be non-empty text without NUL bytes"));
  if (int rc = env.fault(Operation::OpenTable, name))
    return std::unexpected(
        Error(ErrorKind::Table, fmt::format("opening table \"{}\" failed: {}", name, detail::describe_code(env, rc)), rc));

  MDB_txn* txn = state_->current();
  // Writes the type record in this transaction and queues the entry, so both take effect with the
  // commit or not at all. The order of 0 is a placeholder that commit() replaces for a new table.
  auto record_types = [&](MDB_dbi dbi) -> Result<void> {
    std::string record_key = std::string(detail::kTablePrefix) + std::string(name);
    auto record = encode_types(key, value);
    MDB_val k = val(record_key), v = val(record);
    if (int rc = mdb_put(txn, env.meta_dbi, &k, &v, 0))
      return std::unexpected(Error(ErrorKind::Table,
                                   fmt::format("recording the types of table \"{}\" failed: {}", name,
                                               detail::describe_code(env, rc)),
                                   rc));
    state_->pending.emplace_back(std::string(name), TableEntry{dbi, key, value, 0});
    return {};
  };

  std::lock_guard lock(env.mutex);
  // Pending entries are searched before the shared map, which may still hold the same table
  // untyped. If this transaction has just opened it with string keys, a second opening with u64
  // keys is refused here; the shared map alone would show no conflict.
  for (auto& [pname, pentry] : state_->pending) {
    if (pname != name) continue;
    if (*pentry.key != key || *pentry.value != value) return std::unexpected(type_mismatch(name, pentry, key, value));
    return detail::RawTable(state_, pentry.dbi, std::string(name), key, value);
  }
  if (auto it = env.tables.find(name); it != env.tables.end()) {
    const TableEntry& entry = it->second;
    if (!entry.key) {
      // Found in the file without recorded types: they are recorded now.
      if (auto r = record_types(entry.dbi); !r) return std::unexpected(r.error());
    } else if (*entry.key != key || *entry.value != value) {
      return std::unexpected(type_mismatch(name, entry, key, value));
    }
    return detail::RawTable(state_, entry.dbi, std::string(name), key, value);
  }
  std::string cname(name);
  MDB_dbi dbi = 0;
  if (int rc = mdb_dbi_open(txn, cname.c_str(), MDB_CREATE, &dbi))
    return std::unexpected(
        Error(ErrorKind::Table, fmt::format("opening table \"{}\" failed: {}", name, detail::describe_code(env, rc)), rc));
  if (auto r = record_types(dbi); !r) return std::unexpected(r.error());
  return detail::RawTable(state_, dbi, std::move(cname), key, value);
}

Result<Savepoint> WriteTransaction::savepoint() {
  if (!state_ || state_->ended) return std::unexpected(Error(ErrorKind::Transaction, "the write transaction has ended"));
  MDB_txn* child = nullptr;
  // The child starts from the innermost open level, since LMDB does not allow a parent to be used
  // while it has an open child.
  if (int rc = mdb_txn_begin(state_->env->env, state_->current(), 0, &child))
    return std::unexpected(Error(ErrorKind::Transaction,
                                 "beginning a savepoint failed: " + detail::describe_code(*state_->env, rc), rc));
  state_->levels.push_back(child);
  state_->level_ids.push_back(state_->next_level_id++);
  return Savepoint(state_, state_->levels.size() - 1, state_->level_ids.back());
}

Result<void> WriteTransaction::commit() {
  if (!state_ || state_->ended) return std::unexpected(Error(ErrorKind::Commit, "the write transaction has ended"));
  assert(state_->thread == std::this_thread::get_id());
  TxnState& s = *state_;
  Env& env = *s.env;
  // Savepoints still open at this point are discarded, innermost first; only the work of released
  // ones is committed.
  while (s.levels.size() > 1) {
    mdb_txn_abort(s.levels.back());
    s.levels.pop_back();
    s.level_ids.pop_back();
  }
  // The root is still in `levels` here, so end() can dispose of it. Past this block the commit
  // itself does that.
  if (int rc = env.fault(Operation::Commit)) {
    s.end();
    return std::unexpected(Error(ErrorKind::Commit, "committing failed: " + detail::describe_code(env, rc), rc));
  }
  MDB_txn* root = s.levels.front();
  // The levels are emptied before the commit because LMDB frees the root whether or not it
  // succeeds, and no later abort may touch it.
  s.levels.clear();
  s.level_ids.clear();
  s.ended = true;
  int rc = 0;
  // With no table to publish the mutex is not needed, so new readers are not held up while the
  // commit writes to disk.
  if (s.pending.empty()) {
    rc = mdb_txn_commit(root);
  } else {
    // Held over both the commit and the map update, so begin_read() sees either neither or both.
    std::lock_guard lock(env.mutex);
    rc = mdb_txn_commit(root);
    if (rc == 0) {
      for (auto& [name, entry] : s.pending) {
        auto [it, inserted] = env.tables.try_emplace(name, entry);
        if (inserted) {
          // The size already includes the new entry: the fourth table gets order 3. Readers that
          // counted 3 tables refuse it, later ones that count 4 accept it.
          it->second.order = env.tables.size() - 1;
        } else {
          // The table was already known but untyped. It keeps its order, since snapshots older
          // than this commit contain it too.
          it->second.key = entry.key;
          it->second.value = entry.value;
        }
      }
    }
  }
  s.pending.clear();
  env.writer.store(std::thread::id());
  if (rc) return std::unexpected(Error(ErrorKind::Commit, "committing failed: " + detail::describe_code(env, rc), rc));
  return {};
}

bool Savepoint::live() const {
  // The size check comes first so that the index is valid. The id check catches a reused index: if
  // this savepoint was rolled back at level 1 and another one opened there, the level exists but
  // carries a different id.
  return txn_ && !txn_->ended && txn_->levels.size() > level_ && txn_->level_ids[level_] == id_;
}

Result<void> Savepoint::release() {
  if (!live()) {
    txn_.reset();
    return std::unexpected(Error(ErrorKind::Transaction, "the savepoint has ended"));
  }
  TxnState& s = *txn_;
  // A live savepoint that is innermost has the last index. With `level_` 1 and three levels,
  // another savepoint is open at index 2.
  if (s.levels.size() != level_ + 1) {
    // A savepoint opened inside this one is still open: releasing out of order is a bug; nothing
    // of either is kept.
    rollback();
    return std::unexpected(Error(ErrorKind::Transaction, "a savepoint inside this one is still open"));
  }
  // Leaves this savepoint ended whatever the commit returns, while the local pointer keeps the
  // state alive for `s`.
  auto txn = std::move(txn_);
  MDB_txn* child = s.levels.back();
  s.levels.pop_back();
  s.level_ids.pop_back();
  // Committing a child only merges its changes into the parent level; they reach the file when the
  // root commits.
  if (int rc = mdb_txn_commit(child))
    return std::unexpected(Error(ErrorKind::Storage, "releasing a savepoint failed: " + detail::describe_code(*s.env, rc), rc));
  return {};
}

void Savepoint::rollback() {
  // Rolling back an ended savepoint does nothing, so repeated calls are harmless.
  if (!live()) {
    txn_.reset();
    return;
  }
  auto txn = std::move(txn_);
  TxnState& s = *txn;
  // Aborting this level aborts the levels opened inside it too.
  mdb_txn_abort(s.levels[level_]);
  // Cuts this level and all inner ones: from three levels with `level_` 1, only the root stays.
  // Savepoints inside this one then fail live() by the size check.
  s.levels.resize(level_);
  s.level_ids.resize(level_);
}

Result<detail::RawTable> ReadTransaction::open_raw(std::string_view name, TypeInfo key, TypeInfo value) const {
  Env& env = *state_->env;
  if (int rc = env.fault(Operation::OpenTable, name))
    return std::unexpected(
        Error(ErrorKind::Table, fmt::format("opening table \"{}\" failed: {}", name, detail::describe_code(env, rc)), rc));
  std::lock_guard lock(env.mutex);
  auto it = env.tables.find(name);
  // A table whose order is not below the count taken at the start was published after this
  // snapshot, so it is reported as missing although the map holds it.
  if (name == detail::kMetaTable || it == env.tables.end() || it->second.order >= state_->known_tables)
    return std::unexpected(Error(ErrorKind::Table, fmt::format("table \"{}\" does not exist", name)));
  const TableEntry& entry = it->second;
  // A reader cannot write the missing record, so a write transaction has to open the table and
  // commit first.
  if (!entry.key)
    return std::unexpected(Error(ErrorKind::Table, fmt::format("table \"{}\" has no recorded key and value types", name)));
  if (*entry.key != key || *entry.value != value) return std::unexpected(type_mismatch(name, entry, key, value));
  return detail::RawTable(state_, entry.dbi, std::string(name), key, value);
}

}  // namespace kivo::db
