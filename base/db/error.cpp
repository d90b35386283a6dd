/*
 * Classifies stored error numbers against LMDB's codes here, which keeps lmdb.h out of the header.
 */
#include "base/db/error.hpp"

#include <lmdb.h>

namespace kivo::db {

bool Error::is_full() const { return code_ == MDB_MAP_FULL; }

bool Error::is_fatal() const {
  switch (code_) {
    case MDB_PANIC:
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_VERSION_MISMATCH:
    case MDB_INVALID:
      return true;
    // Code 0, errno values and a full map all land here.
    default:
      return false;
  }
}

std::string code_text(int code) { return mdb_strerror(code); }

}  // namespace kivo::db
