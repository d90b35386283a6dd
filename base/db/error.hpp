#pragma once
// Errors of the key-value database. One type for every failure, told apart by `kind()`, because
// callers react to the step that failed (opening, a table, a transaction, a commit, a row) rather
// than to the storage engine's own codes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kivo::db {

enum class ErrorKind {
  // Creating or opening the file failed, or the file is not one of ours.
  Open,
  // The file's format version can no longer be read; `format_version()` says which it is.
  NeedsUpgrade,
  // A table could not be opened: missing in a read transaction, recorded under other types, or
  // the engine refused.
  Table,
  // A transaction could not begin (or a handle was used after its transaction ended).
  Transaction,
  // A commit failed; nothing of the transaction was stored.
  Commit,
  // A get, insert, remove or scan step failed, or a stored row does not decode.
  Storage,
};

class Error final : public ErrorValue {
public:
  // `code` is the storage engine's or the OS's error number, 0 when there is none.
  Error(ErrorKind kind, std::string message, int code = 0)
      : kind_(kind), code_(code), message_(std::move(message)) {}
  static Error needs_upgrade(std::string message, uint8_t version) {
    Error e(ErrorKind::NeedsUpgrade, std::move(message));
    e.version_ = version;
    return e;
  }

  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  std::string message() const override { return message_; }
  // The file's format version of a NeedsUpgrade error.
  std::optional<uint8_t> format_version() const { return version_; }
  // The map (the largest size the file may grow to) is full: writes fail until rows are removed.
  bool is_full() const;
  // The file itself is damaged or the engine has given up on it: nothing more can be done with
  // this open database (reads included).
  bool is_fatal() const;

private:
  ErrorKind kind_;
  int code_;
  std::string message_;
  std::optional<uint8_t> version_;
};

template <class T> using Result = std::expected<T, Error>;

// The engine's text for an error number (its own codes and errno values alike).
std::string code_text(int code);

}  // namespace kivo::db
