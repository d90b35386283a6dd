#pragma once
// `ActorError`: the failures of the metadata side, by the step that failed. Each holds the
// database's error as its source (except `Inconsistent`, which holds only its text) and the call
// site where it was made.
#include <source_location>
#include <string>
#include <utility>

#include "base/db/error.hpp"
#include "base/error.hpp"
#include "base/error_enum.hpp"

namespace kivo::blobs::store::fs::meta {

enum class ActorErrorKind { Table, Database, Transaction, Commit, Storage, Inconsistent, Other };

constexpr ErrorVariant error_variant(ActorErrorKind kind) {
  switch (kind) {
    case ActorErrorKind::Table: return {"Table", "table error: {}"};
    case ActorErrorKind::Database: return {"Database", "database error: {}"};
    case ActorErrorKind::Transaction: return {"Transaction", "transaction error: {}"};
    case ActorErrorKind::Commit: return {"Commit", "commit error: {}"};
    case ActorErrorKind::Storage: return {"Storage", "storage error: {}"};
    case ActorErrorKind::Inconsistent: return {"Inconsistent", "inconsistent database state: {}"};
    case ActorErrorKind::Other: return ErrorVariant::transparent("Other");
  }
  std::unreachable();
}

class ActorError final : public ErrorEnum<ActorErrorKind> {
public:
  ActorError(ActorErrorKind kind, AnyError source, std::source_location where = std::source_location::current())
      : ErrorEnum(kind, std::move(source), where) {}

  // The database's failure of one step, by its kind: opening the file, a table, beginning a
  // transaction, a commit, a row. A needs-upgrade failure becomes `Other` with a plain text.
  static ActorError from_db(const db::Error& e, std::source_location where = std::source_location::current());
  // A row operation's failure (get, insert, remove, scan).
  static ActorError storage(db::Error e, std::source_location where = std::source_location::current()) {
    return ActorError(ActorErrorKind::Storage, AnyError(std::move(e)), where);
  }
  // Stored rows that contradict each other.
  static ActorError inconsistent(std::string msg, std::source_location where = std::source_location::current()) {
    ActorError e(ActorErrorKind::Inconsistent, AnyError(), where);
    e.msg_ = std::move(msg);
    return e;
  }

  const std::string& msg() const { return msg_; }
  std::string message() const override {
    if (kind() == ActorErrorKind::Inconsistent) return "inconsistent database state: " + msg_;
    return ErrorEnum::message();
  }
  // True when the database can no longer be used at all (a damaged file, an engine that gave up):
  // the metadata task ends on such an error instead of answering it.
  bool is_fatal() const;

private:
  std::string msg_;
};

// A storage failure as the I/O error (kind Other) a store client receives; its text is the
// storage error's.
io::Error api_error_from_storage_error(db::Error e);
// An ActorError as the I/O error (kind Other) a metadata client receives.
io::Error to_io_error(ActorError e);

}  // namespace kivo::blobs::store::fs::meta
