#pragma once
// Typed tables: a key codec and a value codec over one named table of a transaction.
#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/db/codec.hpp"
#include "base/db/detail/raw.hpp"
#include "base/db/error.hpp"

namespace kivo::db {

// Names a table together with its key and value types. Opening it checks them against the types
// recorded when the table was created.
template <Codec K, Codec V> struct TableDefinition {
  std::string_view name;
};

namespace detail {
inline BoundKind bound_kind(auto kind) {
  using Kind = decltype(kind);
  return kind == Kind::Included ? BoundKind::Included
       : kind == Kind::Excluded ? BoundKind::Excluded
                                : BoundKind::Unbounded;
}
}  // namespace detail

// Rows between two bounds in ascending key order (byte order of the stored keys, a key that is a
// prefix of another first). A range of a write transaction must not be used after that
// transaction (or the savepoint it was made in) has ended; using it then fails cleanly.
template <Codec K, Codec V> class Range {
public:
  using Key = typename K::Value;
  using Value = typename V::Value;
  using Row = std::pair<Key, Value>;

  explicit Range(detail::RawCursor cursor, const detail::RawTable* table) : cursor_(std::move(cursor)), table_(*table) {}

  // The next row decoded, none at the end. A row that does not decode is a Storage error; the walk
  // can go on past it.
  Result<std::optional<Row>> next() {
    auto raw = cursor_.next();
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<Row>();
    auto key = K::decode((*raw)->first);
    if (!key) return std::unexpected(table_.decode_error("key: " + key.error()));
    auto value = V::decode((*raw)->second);
    if (!value) return std::unexpected(table_.decode_error("value: " + value.error()));
    return std::optional<Row>(Row(std::move(*key), std::move(*value)));
  }

  // The next key alone, none at the end: the value is not decoded, so a damaged value does not
  // stop a walk over the keys.
  Result<std::optional<Key>> next_key() {
    auto raw = cursor_.next();
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<Key>();
    auto key = K::decode((*raw)->first);
    if (!key) return std::unexpected(table_.decode_error("key: " + key.error()));
    return std::optional<Key>(std::move(*key));
  }

private:
  detail::RawCursor cursor_;
  detail::RawTable table_;
};

// Reading side shared by both kinds of table.
template <Codec K, Codec V> class ReadableTable {
public:
  using Key = typename K::Value;
  using Value = typename V::Value;

  const std::string& name() const { return raw_.name(); }

  Result<std::optional<Value>> get(const Key& key) const {
    EncodeBuffer k;
    K::encode(key, k);
    auto raw = raw_.get(k.bytes());
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) return std::optional<Value>();
    auto value = V::decode(**raw);
    if (!value) return std::unexpected(raw_.decode_error(value.error()));
    return std::optional<Value>(std::move(*value));
  }

  Result<Range<K, V>> range(const Bound<Key>& from, const Bound<Key>& to) const {
    EncodeBuffer lo, hi;
    if (from.kind() != Bound<Key>::Kind::Unbounded) K::encode(from.key(), lo);
    if (to.kind() != Bound<Key>::Kind::Unbounded) K::encode(to.key(), hi);
    auto cursor = detail::RawCursor::open(raw_, detail::bound_kind(from.kind()), lo.bytes(),
                                          detail::bound_kind(to.kind()), hi.bytes());
    if (!cursor) return std::unexpected(cursor.error());
    return Range<K, V>(std::move(*cursor), &raw_);
  }
  Result<Range<K, V>> iter() const { return range(Bound<Key>::unbounded(), Bound<Key>::unbounded()); }

protected:
  explicit ReadableTable(detail::RawTable raw) : raw_(std::move(raw)) {}
  detail::RawTable raw_;
};

// A table of a read transaction. Copies share the snapshot and keep it alive: a table may move to
// another task and be read there (one thread at a time) while later write transactions commit.
template <Codec K, Codec V> class ReadOnlyTable : public ReadableTable<K, V> {
public:
  explicit ReadOnlyTable(detail::RawTable raw) : ReadableTable<K, V>(std::move(raw)) {}
};

// A table of a write transaction; it acts on the transaction's innermost open savepoint. Using it
// after the transaction ended fails with a Transaction error.
template <Codec K, Codec V> class Table : public ReadableTable<K, V> {
public:
  using Key = typename K::Value;
  using Value = typename V::Value;

  explicit Table(detail::RawTable raw) : ReadableTable<K, V>(std::move(raw)) {}

  // Stores `value` under `key` and returns the value it replaced.
  Result<std::optional<Value>> insert(const Key& key, const Value& value) {
    auto previous = this->get(key);
    if (!previous) return previous;
    EncodeBuffer k, v;
    K::encode(key, k);
    V::encode(value, v);
    this->raw_.check_value_width(v.bytes());
    if (auto r = this->raw_.put(k.bytes(), v.bytes()); !r) return std::unexpected(r.error());
    return previous;
  }

  // Stores `value` under `key` without looking at the row it replaces, so a row that no longer
  // decodes can still be overwritten.
  Result<void> put(const Key& key, const Value& value) {
    EncodeBuffer k, v;
    K::encode(key, k);
    V::encode(value, v);
    this->raw_.check_value_width(v.bytes());
    return this->raw_.put(k.bytes(), v.bytes());
  }

  // Removes the row of `key` without decoding it; false when there was no row.
  Result<bool> erase(const Key& key) {
    EncodeBuffer k;
    K::encode(key, k);
    return this->raw_.del(k.bytes());
  }

  // Removes the row of `key` and returns its value, none when there was no row.
  Result<std::optional<Value>> remove(const Key& key) {
    auto previous = this->get(key);
    if (!previous || !*previous) return previous;
    EncodeBuffer k;
    K::encode(key, k);
    if (auto r = this->raw_.del(k.bytes()); !r) return std::unexpected(r.error());
    return previous;
  }

  // Removes every row between the bounds and returns how many there were.
  Result<uint64_t> remove_range(const Bound<Key>& from, const Bound<Key>& to) {
    EncodeBuffer lo, hi;
    if (from.kind() != Bound<Key>::Kind::Unbounded) K::encode(from.key(), lo);
    if (to.kind() != Bound<Key>::Kind::Unbounded) K::encode(to.key(), hi);
    auto cursor = detail::RawCursor::open(this->raw_, detail::bound_kind(from.kind()), lo.bytes(),
                                          detail::bound_kind(to.kind()), hi.bytes());
    if (!cursor) return std::unexpected(cursor.error());
    uint64_t removed = 0;
    for (;;) {
      auto row = cursor->next();
      if (!row) return std::unexpected(row.error());
      if (!*row) return removed;
      if (auto r = cursor->remove_current(); !r) return std::unexpected(r.error());
      ++removed;
    }
  }
};

}  // namespace kivo::db
