#pragma once
// A complete blob's storage: its data and its pre-order outboard, each in memory or in a file.
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "base/bytes.hpp"
#include "blobs/src/store/util/file.hpp"

namespace kivo::blobs::store::fs {

using util::File;

// An open data file and the size of the blob it holds. The blob size is this number, not the
// file's length (a file imported in place may be longer than the blob it was when imported).
struct FixedSize {
  File file;
  uint64_t size = 0;
};

// `Mem` (a memory form) or `File` (a file form).
template <class M, class F> class MemOrFile {
public:
  MemOrFile(M mem) : value_(std::in_place_index<0>, std::move(mem)) {}
  MemOrFile(F file) : value_(std::in_place_index<1>, std::move(file)) {}

  bool is_mem() const { return value_.index() == 0; }
  const M* mem() const { return std::get_if<0>(&value_); }
  const F* file() const { return std::get_if<1>(&value_); }

private:
  std::variant<M, F> value_;
};

struct CompleteStorage {
  // The blob's bytes in memory, or its data file with the blob's size.
  MemOrFile<Bytes, FixedSize> data;
  // The pre-order outboard in memory (empty for at most one 16 KiB chunk group), or its file.
  MemOrFile<Bytes, File> outboard;

  uint64_t size() const { return data.is_mem() ? data.mem()->size() : data.file()->size; }
  // "Mem(size=..,addr=..)" or "File", for debug texts.
  std::string data_short() const;
};

// "Mem(size={},addr={})" with the buffer's length and the three symbols of its address.
std::string fmt_short_mem(const Bytes& bytes);

}  // namespace kivo::blobs::store::fs
