#include "blobs/src/store/fs/meta/error.hpp"

#include <fmt/format.h>

namespace kivo::blobs::store::fs::meta {

ActorError ActorError::from_db(const db::Error& e, std::source_location where) {
  switch (e.kind()) {
    case db::ErrorKind::Open: return ActorError(ActorErrorKind::Database, AnyError(e), where);
    case db::ErrorKind::NeedsUpgrade:
      return ActorError(ActorErrorKind::Other,
                        AnyError::msg(fmt::format("migrating the database from format version {} is no longer "
                                                  "supported; open it with an older version of Kivo Transfer "
                                                  "first to upgrade the file",
                                                  e.format_version().value_or(0))),
                        where);
    case db::ErrorKind::Table: return ActorError(ActorErrorKind::Table, AnyError(e), where);
    case db::ErrorKind::Transaction: return ActorError(ActorErrorKind::Transaction, AnyError(e), where);
    case db::ErrorKind::Commit: return ActorError(ActorErrorKind::Commit, AnyError(e), where);
    case db::ErrorKind::Storage: return ActorError(ActorErrorKind::Storage, AnyError(e), where);
  }
  std::unreachable();
}

bool ActorError::is_fatal() const {
  const auto* e = any_source().find<db::Error>();
  return e && e->is_fatal();
}

io::Error api_error_from_storage_error(db::Error e) {
  return io::Error::wrap(io::ErrorKind::Other, AnyError(std::move(e)));
}

io::Error to_io_error(ActorError e) { return io::Error::wrap(io::ErrorKind::Other, AnyError(std::move(e))); }

}  // namespace kivo::blobs::store::fs::meta
