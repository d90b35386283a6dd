#pragma once
// A finished import, handed from an import task to the command loop, which completes it on the
// worker of its hash: the data's root hash and where its bytes and outboard lie.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "base/bytes.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/tree_file/complete.hpp"
#include "blobs/src/util/temp_tag.hpp"

namespace kivo::blobs::store::fs::import {

// Bytes copied or spilled into a temporary file of the store; the store owns the file.
struct TempFileSource {
  std::filesystem::path path;
  File file;
  uint64_t size = 0;
};
// The user's own file, referenced in place; never written or moved.
struct ExternalSource {
  std::filesystem::path path;
  File file;  // read only
  uint64_t size = 0;
};
// The bytes in memory.
struct MemorySource {
  Bytes data;
};

class ImportSource {
public:
  using Variant = std::variant<TempFileSource, ExternalSource, MemorySource>;
  ImportSource(Variant v) : value_(std::move(v)) {}

  const Variant& value() const { return value_; }
  Variant& value() { return value_; }
  uint64_t size() const;
  // "TempFile(<path>)", "External(<path>)", "Memory(<length>)".
  std::string fmt_short() const;

private:
  Variant value_;
};

struct ImportEntry {
  // Root hash of the bytes.
  Hash hash;
  // As the caller asked, passed through.
  BlobFormat format = BlobFormat::Raw;
  Scope scope;
  ImportSource source;
  // The pre-order outboard in memory, or a temporary file (closed) by its path.
  MemOrFile<Bytes, std::filesystem::path> outboard;

  // "ImportEntry { hash: .., format: .., scope: .., source: .., outboard: .. }"
  std::string debug_string() const;
};

}  // namespace kivo::blobs::store::fs::import
