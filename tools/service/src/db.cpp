/*
 * Wraps SQLite so that errors in opening, binding and running become DbError, and destructors
 * release the handles. A Stmt is prepared, bound, stepped, and its columns read while a row is
 * current; a Transaction groups statements on one connection. A Stmt borrows the connection, so it
 * must be gone before the Db closes.
 */
#include "tools/service/src/db.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace kivo::service {

namespace {
[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw DbError(std::string(what) + ": " + sqlite3_errmsg(db));
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    fail(db, "preparing a statement");
}

Stmt::~Stmt() { sqlite3_finalize(stmt_); }

Stmt& Stmt::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive this call. Parameter
  // indexes start at 1.
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    fail(db_, "binding a parameter");
  return *this;
}

Stmt& Stmt::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "binding a parameter");
  return *this;
}

Stmt& Stmt::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "binding a parameter");
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "running a statement");
}

void Stmt::run() {
  while (step()) {
  }
}

// NULL comes back as an empty string; is_null tells the two apart. The byte count is asked for
// after the text, so it fits the converted value and keeps embedded zeros. Columns count from 0.
std::string Stmt::text(int column) const {
  auto* p = sqlite3_column_text(stmt_, column);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Stmt::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Stmt::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Db::Db(const std::string& path) {
  // Create the file ourselves so that it is never readable by others, not even for a moment.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw DbError("cannot open " + path + ": " + std::strerror(errno));
  ::close(fd);
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    // A failed open can still leave a handle: its message is copied before the close that frees
    // it.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("cannot open " + path + ": " + msg);
  }
  // Wait up to five seconds for another connection's lock before failing as busy.
  sqlite3_busy_timeout(db_, 5000);
  // SQLite keeps this setting per connection, so it is needed on each open.
  exec("PRAGMA foreign_keys = ON");
  exec("PRAGMA journal_mode = WAL");
}

Db::~Db() { sqlite3_close(db_); }

void Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    throw DbError(msg);
  }
}

// IMMEDIATE takes the write lock now, so a busy database fails here and not at a later write.
Db::Transaction::Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Db::Transaction::~Transaction() {
  // Calls SQLite directly because exec could throw, which must not happen in a destructor.
  if (!done_) sqlite3_exec(db_.db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Db::Transaction::commit() {
  db_.exec("COMMIT");
  // Reached only if COMMIT succeeded; otherwise the destructor still rolls back.
  done_ = true;
}

}  // namespace kivo::service
