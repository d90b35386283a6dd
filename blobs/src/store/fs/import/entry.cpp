/*
 * Reports how many bytes a finished import holds and renders the import as one line for trace
 * logs, without touching any file.
 */
#include "blobs/src/store/fs/import/entry.hpp"

#include "blobs/src/api/proto.hpp"

namespace kivo::blobs::store::fs::import {

uint64_t ImportSource::size() const {
  return std::visit(
      [](const auto& s) -> uint64_t {
        using S = std::decay_t<decltype(s)>;
        // Memory sources carry no size field, so the buffer's length counts; file sources return
        // the recorded size, even if the file has changed since.
        if constexpr (std::is_same_v<S, MemorySource>) return s.data.size();
        else return s.size;
      },
      value_);
}

std::string ImportSource::fmt_short() const {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // Only MemorySource reaches the last branch: five bytes give "Memory(5)", never the
        // content.
        if constexpr (std::is_same_v<S, TempFileSource>) return "TempFile(" + s.path.string() + ")";
        else if constexpr (std::is_same_v<S, ExternalSource>) return "External(" + s.path.string() + ")";
        else return "Memory(" + std::to_string(s.data.size()) + ")";
      },
      value_);
}

std::string ImportEntry::debug_string() const {
  // An outboard file's path is left out; mem() is dereferenced only after is_mem().
  std::string ob = outboard.is_mem() ? fmt_short_mem(*outboard.mem()) : std::string("File");
  return "ImportEntry { hash: " + hash.debug_string() + ", format: " + std::string(blobs::debug_string(format)) +
         ", scope: " + api::proto::scope_debug(scope) + ", source: " + source.fmt_short() + ", outboard: " + ob + " }";
}

}  // namespace kivo::blobs::store::fs::import
