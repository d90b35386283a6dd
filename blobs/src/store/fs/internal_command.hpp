#pragma once
// Messages of the store's own tasks to its command loop (the internal channel, capacity 100).
#include <string>
#include <variant>

#include "base/async/mpsc.hpp"
#include "base/log/span.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/import/entry.hpp"

namespace kivo::blobs::store::fs {

// An import task stored its data: the loop completes it on the worker of its hash, which answers
// on `tx`.
struct FinishImport {
  import::ImportEntry entry;
  mpsc::Sender<api::proto::AddProgressItem> tx;
  log::Span span;
};

// A batch ended: the loop ends its temp-tag scope.
struct ClearScope {
  Scope scope;
};

using InternalCommand = std::variant<FinishImport, ClearScope>;

// The span to handle a message in: the import's for a finished import, the current one otherwise.
log::Span parent_span(const InternalCommand& cmd);
// "ClearScope { scope: 3 }", or the import entry's debug form.
std::string debug_string(const InternalCommand& cmd);

}  // namespace kivo::blobs::store::fs
