/*
 * Reads, writes, deletes and scans the rows of one LMDB table as raw bytes within a shared
 * transaction state. A point operation checks that the transaction has not ended, lets env.fault
 * supply a failure code, builds the stored key and then calls the engine. A scan copies its bounds
 * when opened, seeks on the first next() and steps on each later call. Row bytes are handed out as
 * views into engine memory, so they must be decoded or copied before the next write or the
 * transaction's end.
 */
#include <fmt/format.h>

#include <cassert>

#include "base/db/detail/env.hpp"
#include "base/db/detail/raw.hpp"

namespace kivo::db::detail {

namespace {

// The const_cast is needed because MDB_val holds a mutable pointer; LMDB only reads keys and
// values passed in this way. The bytes are borrowed and must outlive the call.
MDB_val val(std::span<const uint8_t> bytes) { return MDB_val{bytes.size(), const_cast<uint8_t*>(bytes.data())}; }
std::span<const uint8_t> span_of(const MDB_val& v) { return {static_cast<const uint8_t*>(v.mv_data), v.mv_size}; }

Error ended_error() { return Error(ErrorKind::Transaction, "the transaction has ended"); }

}  // namespace

RawTable::RawTable(std::shared_ptr<TxnState> txn, unsigned dbi, std::string name, TypeInfo key, TypeInfo value)
    : txn_(std::move(txn)), dbi_(dbi), name_(std::move(name)), key_type_(std::move(key)), value_type_(std::move(value)) {}

Error RawTable::decode_error(const std::string& why) const {
  return Error(ErrorKind::Storage, fmt::format("a row of table \"{}\" does not decode: {}", name_, why));
}

void RawTable::check_key_width(std::span<const uint8_t> key) const {
  assert(!key_type_.fixed_width || key.size() == *key_type_.fixed_width);
  (void)key;
}

void RawTable::check_value_width(std::span<const uint8_t> value) const {
  assert(!value_type_.fixed_width || value.size() == *value_type_.fixed_width);
  (void)value;
}

Result<void*> RawTable::current_txn(std::string_view) const {
  if (txn_->ended) return std::unexpected(ended_error());
  return static_cast<void*>(txn_->current());
}

// Builds the key as the engine holds it; false means it exceeds the engine's limit. A prefixed
// table gets a zero byte in front, so even an empty key, which LMDB would refuse, has one byte.
// With a limit of 511, a 511-byte key fits plain but not prefixed. The result views scratch or the
// caller's key, so both must outlive it, and scratch must arrive empty.
bool RawTable::stored_key(std::span<const uint8_t> key, std::vector<uint8_t>& scratch,
                          std::span<const uint8_t>& out) const {
  check_key_width(key);
  if (key_prefixed()) {
    scratch.reserve(key.size() + 1);
    scratch.push_back(0);
    scratch.insert(scratch.end(), key.begin(), key.end());
    out = scratch;
  } else {
    out = key;
  }
  return out.size() <= static_cast<size_t>(mdb_env_get_maxkeysize(txn_->env->env));
}

Result<std::optional<std::span<const uint8_t>>> RawTable::get(std::span<const uint8_t> key) const {
  auto t = current_txn("reading");
  if (!t) return std::unexpected(t.error());
  Env& env = *txn_->env;
  if (int rc = env.fault(Operation::Get, name_))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("reading table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  std::vector<uint8_t> scratch;
  std::span<const uint8_t> stored;
  // A key longer than the engine's limit can never have been stored.
  if (!stored_key(key, scratch, stored)) return std::optional<std::span<const uint8_t>>();
  MDB_val k = val(stored), v;
  int rc = mdb_get(static_cast<MDB_txn*>(*t), dbi_, &k, &v);
  // A missing row is an empty optional, while a row with an empty value is a present span of size
  // 0.
  if (rc == MDB_NOTFOUND) return std::optional<std::span<const uint8_t>>();
  if (rc)
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("reading table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  return std::optional<std::span<const uint8_t>>(span_of(v));
}

Result<void> RawTable::put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  auto t = current_txn("writing");
  if (!t) return std::unexpected(t.error());
  Env& env = *txn_->env;
  if (txn_->read_only) return std::unexpected(Error(ErrorKind::Storage, "a read transaction cannot write"));
  if (int rc = env.fault(Operation::Put, name_))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("writing table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  std::vector<uint8_t> scratch;
  std::span<const uint8_t> stored;
  // get and del treat an oversized key as absent, but a write has to fail. The message gives the
  // usable limit: 511 becomes 510 when one byte goes to the prefix.
  if (!stored_key(key, scratch, stored))
    return std::unexpected(Error(ErrorKind::Storage,
                                 fmt::format("writing table \"{}\" failed: a key of {} bytes is longer than the limit of "
                                             "{} bytes",
                                             name_, key.size(),
                                             mdb_env_get_maxkeysize(env.env) - (key_prefixed() ? 1 : 0)),
                                 MDB_BAD_VALSIZE));
  MDB_val k = val(stored), v = val(value);
  if (int rc = mdb_put(static_cast<MDB_txn*>(*t), dbi_, &k, &v, 0))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("writing table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  return {};
}

Result<bool> RawTable::del(std::span<const uint8_t> key) {
  auto t = current_txn("removing");
  if (!t) return std::unexpected(t.error());
  Env& env = *txn_->env;
  if (txn_->read_only) return std::unexpected(Error(ErrorKind::Storage, "a read transaction cannot write"));
  if (int rc = env.fault(Operation::Delete, name_))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("removing from table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  std::vector<uint8_t> scratch;
  std::span<const uint8_t> stored;
  if (!stored_key(key, scratch, stored)) return false;
  MDB_val k = val(stored);
  int rc = mdb_del(static_cast<MDB_txn*>(*t), dbi_, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc)
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("removing from table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  return true;
}

RawCursor::RawCursor(const RawTable& table, BoundKind lower_kind, BoundKind upper_kind)
    : txn_(table.txn()), dbi_(table.dbi()), name_(table.name()), prefixed_(table.key_prefixed()),
      lower_kind_(lower_kind), upper_kind_(upper_kind) {}

Result<RawCursor> RawCursor::open(const RawTable& table, BoundKind lower_kind, std::span<const uint8_t> lower,
                                  BoundKind upper_kind, std::span<const uint8_t> upper) {
  RawCursor c(table, lower_kind, upper_kind);
  TxnState& s = *c.txn_;
  if (s.ended) return std::unexpected(ended_error());
  Env& env = *s.env;
  // Bounds get the same zero prefix as stored keys so that the two compare correctly. They are
  // copied into the cursor, since the caller's buffers may be gone before the walk ends.
  auto stored = [&](std::span<const uint8_t> key, std::vector<uint8_t>& out) {
    if (c.prefixed_) out.push_back(0);
    out.insert(out.end(), key.begin(), key.end());
  };
  if (lower_kind != BoundKind::Unbounded) stored(lower, c.lower_);
  if (upper_kind != BoundKind::Unbounded) stored(upper, c.upper_);
  if (int rc = env.fault(Operation::Scan, c.name_))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("scanning table \"{}\" failed: {}", c.name_, describe_code(env, rc)), rc));
  MDB_cursor* cursor = nullptr;
  if (int rc = mdb_cursor_open(s.current(), c.dbi_, &cursor))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("scanning table \"{}\" failed: {}", c.name_, describe_code(env, rc)), rc));
  c.cursor_ = cursor;
  c.level_ = s.levels.size() - 1;
  c.level_id_ = s.level_ids.back();
  return c;
}

// Taking cursor_ out of the source leaves one owner, so the engine cursor is closed once when
// open() moves its result out.
RawCursor::RawCursor(RawCursor&& o) noexcept
    : txn_(std::move(o.txn_)), dbi_(o.dbi_), name_(std::move(o.name_)), prefixed_(o.prefixed_),
      cursor_(std::exchange(o.cursor_, nullptr)), level_(o.level_), level_id_(o.level_id_),
      lower_kind_(o.lower_kind_), upper_kind_(o.upper_kind_), lower_(std::move(o.lower_)),
      upper_(std::move(o.upper_)), started_(o.started_), done_(o.done_) {}

// Depth alone is not enough: a savepoint may end and another open at the same depth, and the
// differing id then shows that this cursor's level is gone.
bool RawCursor::alive() const {
  return txn_ && !txn_->ended && txn_->levels.size() > level_ && txn_->level_ids[level_] == level_id_;
}

RawCursor::~RawCursor() {
  // A moved-from cursor also has a null txn_, so this return has to precede the access to txn_
  // below.
  if (!cursor_) return;
  // The engine frees a write transaction's cursors when their level ends; a read transaction's
  // cursor is ours to close, and the transaction is still alive because we hold it.
  if (txn_->read_only || alive()) mdb_cursor_close(static_cast<MDB_cursor*>(cursor_));
}

bool RawCursor::below_upper(std::span<const uint8_t> stored_key) const {
  if (upper_kind_ == BoundKind::Unbounded) return true;
  MDB_val a = val(stored_key), b = val(upper_);
  // mdb_cmp applies the table's own key order, the same order the walk follows. A key equal to the
  // bound gives 0, which passes for Included only.
  int c = mdb_cmp(txn_->current(), dbi_, &a, &b);
  return upper_kind_ == BoundKind::Included ? c <= 0 : c < 0;
}

Result<std::optional<RawCursor::Row>> RawCursor::next() {
  // Checked first, so a finished walk keeps answering none even after its transaction has ended.
  if (done_) return std::optional<Row>();
  if (!alive()) return std::unexpected(Error(ErrorKind::Transaction, "a range was used after its transaction ended"));
  // LMDB forbids using a parent transaction while a child is open. This error leaves done_ unset,
  // so the walk can resume once the savepoint closes.
  if (txn_->levels.size() != level_ + 1)
    return std::unexpected(Error(ErrorKind::Transaction, "a range was used while a savepoint inside its transaction is open"));
  Env& env = *txn_->env;
  // A failure reported here ends the walk: later calls return none instead of the error again.
  auto fail = [&](int rc) {
    done_ = true;
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("scanning table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  };
  if (int rc = env.fault(Operation::Scan, name_)) return fail(rc);
  auto* cursor = static_cast<MDB_cursor*>(cursor_);
  MDB_val k{}, v{};
  int rc;
  if (!started_) {
    started_ = true;
    if (lower_kind_ == BoundKind::Unbounded) {
      rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
    } else {
      // Position at the first key not below the bound. A bound longer than the engine's key limit
      // is cut to the limit; the loop below then skips keys still below the full bound.
      size_t limit = static_cast<size_t>(mdb_env_get_maxkeysize(env.env));
      // With a limit of 511, a 600-byte bound seeks by its first 511 bytes; under byte order a
      // stored key equal to those bytes sorts before the full bound and is stepped over below.
      k = MDB_val{std::min(lower_.size(), limit), lower_.data()};
      rc = mdb_cursor_get(cursor, &k, &v, MDB_SET_RANGE);
      MDB_val bound = val(lower_);
      while (rc == 0) {
        int c = mdb_cmp(txn_->current(), dbi_, &k, &bound);
        if (c > 0 || (c == 0 && lower_kind_ == BoundKind::Included)) break;
        rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
      }
    }
  } else {
    // After remove_current(), LMDB's MDB_NEXT yields the row following the deleted one, so
    // removing during a walk skips nothing.
    rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
  }
  if (rc == MDB_NOTFOUND) {
    done_ = true;
    return std::optional<Row>();
  }
  if (rc) return fail(rc);
  auto key = span_of(k);
  // Keys ascend, so the first one past the upper bound ends the walk. Crossed bounds therefore
  // give no rows.
  if (!below_upper(key)) {
    done_ = true;
    return std::optional<Row>();
  }
  // The prefix comes off only after the comparison, because upper_ carries it too.
  if (prefixed_) key = key.subspan(1);
  return std::optional<Row>(Row(key, span_of(v)));
}

// Call this only straight after a next() that returned a row, since it deletes the row the cursor
// stands on. The views of that row are not to be used afterwards.
Result<void> RawCursor::remove_current() {
  if (!alive() || txn_->read_only)
    return std::unexpected(Error(ErrorKind::Transaction, "a range was used after its transaction ended"));
  Env& env = *txn_->env;
  if (int rc = env.fault(Operation::Delete, name_))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("removing from table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  if (int rc = mdb_cursor_del(static_cast<MDB_cursor*>(cursor_), 0))
    return std::unexpected(Error(ErrorKind::Storage, fmt::format("removing from table \"{}\" failed: {}", name_, describe_code(env, rc)), rc));
  return {};
}

}  // namespace kivo::db::detail
