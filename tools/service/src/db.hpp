#pragma once
// A thin RAII layer over SQLite: one connection, prepared statements with bound parameters only.
// Values from requests never become part of SQL text. Used from one thread (the server's).
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::service {

// A database failure. Thrown: it means a broken database or a bug, never bad client input, and
// the request that hit it is answered with 500.
class DbError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class Stmt {
public:
  Stmt(sqlite3* db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Stmt& bind(int index, std::string_view text);
  Stmt& bind(int index, int64_t value);
  Stmt& bind_null(int index);
  // Advances to the next row; false when done.
  bool step();
  // Runs a statement that returns no rows.
  void run();

  std::string text(int column) const;
  int64_t integer(int column) const;
  bool is_null(int column) const;

private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
public:
  // Opens or creates the database file, readable and writable by its owner only.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
  // Runs SQL text written in this program (schema, pragmas); never request data.
  void exec(const char* sql);
  int64_t changes() const { return sqlite3_changes64(db_); }

  // BEGIN IMMEDIATE ... COMMIT, rolled back when the scope is left without commit().
  class Transaction {
  public:
    explicit Transaction(Db& db);
    ~Transaction();
    void commit();
  private:
    Db& db_;
    bool done_ = false;
  };

private:
  sqlite3* db_ = nullptr;
};

}  // namespace kivo::service
