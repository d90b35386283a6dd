#pragma once
// Byte-level tables and transactions under the typed layer. The engine's header stays in the .cpp
// files: handles are kept as plain integers and pointers here.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db/codec.hpp"
#include "base/db/error.hpp"

namespace kivo::db::detail {

struct Env;
struct TxnState;

enum class BoundKind { Included, Excluded, Unbounded };

// One table inside one transaction. Keys of variable width are stored behind one 0x00 byte
// because the engine refuses empty keys; the byte is added and stripped here, so callers and the
// key order (byte order, a prefix first) never see it.
class RawTable {
public:
  RawTable(std::shared_ptr<TxnState> txn, unsigned dbi, std::string name, TypeInfo key, TypeInfo value);

  const std::string& name() const { return name_; }
  // The stored value of `key`; the bytes stay valid until the next change in this transaction.
  Result<std::optional<std::span<const uint8_t>>> get(std::span<const uint8_t> key) const;
  Result<void> put(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // True when a row was removed.
  Result<bool> del(std::span<const uint8_t> key);

  Error decode_error(const std::string& why) const;
  void check_key_width(std::span<const uint8_t> key) const;
  void check_value_width(std::span<const uint8_t> value) const;

  const std::shared_ptr<TxnState>& txn() const { return txn_; }
  unsigned dbi() const { return dbi_; }
  bool key_prefixed() const { return !key_type_.fixed_width; }

private:
  Result<void*> current_txn(std::string_view what) const;
  // The stored form of a key; false when it cannot be stored (too long).
  bool stored_key(std::span<const uint8_t> key, std::vector<uint8_t>& scratch, std::span<const uint8_t>& out) const;

  std::shared_ptr<TxnState> txn_;
  unsigned dbi_;
  std::string name_;
  TypeInfo key_type_;
  TypeInfo value_type_;
};

// A forward walk over the rows of a table between two bounds, in ascending key order.
class RawCursor {
public:
  // Positions a new cursor of `table` before the first row of the range.
  static Result<RawCursor> open(const RawTable& table, BoundKind lower_kind, std::span<const uint8_t> lower,
                                BoundKind upper_kind, std::span<const uint8_t> upper);
  RawCursor(RawCursor&& other) noexcept;
  RawCursor& operator=(RawCursor&&) = delete;
  ~RawCursor();

  using Row = std::pair<std::span<const uint8_t>, std::span<const uint8_t>>;
  // The next row, none at the end. The bytes stay valid until the next step or change.
  Result<std::optional<Row>> next();
  // Removes the row `next` returned last.
  Result<void> remove_current();

private:
  RawCursor(const RawTable& table, BoundKind lower_kind, BoundKind upper_kind);
  bool alive() const;
  bool below_upper(std::span<const uint8_t> stored_key) const;

  std::shared_ptr<TxnState> txn_;
  unsigned dbi_;
  std::string name_;
  bool prefixed_;
  void* cursor_ = nullptr;
  size_t level_ = 0;
  uint64_t level_id_ = 0;
  BoundKind lower_kind_, upper_kind_;
  std::vector<uint8_t> lower_, upper_;  // stored forms
  bool started_ = false;
  bool done_ = false;
};

}  // namespace kivo::db::detail
