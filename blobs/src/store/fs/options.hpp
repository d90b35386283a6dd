#pragma once
// What one file-system store is configured with, and the name of every file it keeps. Built once
// per opened store by `Options::make` on the root folder and shared read-only by its tasks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/store/gc_config.hpp"
#include "tree/src/chunk_num.hpp"

namespace kivo::blobs::store::fs {

// The two folders of a store. Per-blob files lie directly in `data_dir`, named by the blob's hash
// (64 lowercase hexadecimal digits) and a suffix; temporary files directly in `temp_dir`.
struct PathOptions {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;

  std::filesystem::path data_path(const Hash& hash) const;      // "<hex>.data"
  std::filesystem::path outboard_path(const Hash& hash) const;  // "<hex>.otree4"
  std::filesystem::path sizes_path(const Hash& hash) const;     // "<hex>.sizes4"
  std::filesystem::path bitfield_path(const Hash& hash) const;  // "<hex>.bitfield"
  // A fresh temporary file name in `temp_dir` (see `temp_name`); every call gives a new one.
  std::filesystem::path temp_file_name() const;
};

// Which blobs keep their data and outboard inside the metadata database. Bytes, inclusive.
struct InlineOptions {
  uint64_t max_inline_data = 16384;
  uint64_t max_inline_outboard = 16384;
};

// How the metadata task groups commands into database transactions.
struct BatchOptions {
  // A read batch ends after this many read-only commands.
  uint64_t max_read_commands = 10000;
  // A write batch ends after this many commands (read-only ones included) and commits.
  uint64_t max_write_commands = 1000;
  // Time limit of every batch, counted from its start. It never cuts a command short.
  std::chrono::milliseconds max_batch_time{1000};
};

struct Options {
  PathOptions path;
  InlineOptions inline_;
  BatchOptions batch;
  // The garbage collector's settings; unset (no collector) unless the opener sets them.
  std::optional<gc::GcConfig> gc;
  // Whether what the store records survives a crash of the machine: files and folders are synced
  // before the database records them, and every database commit is synced. A store that is
  // deleted when its owner ends (a share's) gains nothing from that and turns it off; everything
  // else keeps it, since a resumed download relies on it.
  bool durable = true;

  // The defaults for a store below `root`: "<root>/data", "<root>/temp", the limits above. Only
  // computes paths (joined as given, not made absolute); creates nothing.
  static Options make(const std::filesystem::path& root);

  // True when a blob of `size` bytes keeps both its data and its outboard inline. With the
  // default limits: exactly the sizes up to 16384 (one chunk group, whose outboard is empty).
  bool is_inlined_all(uint64_t size) const;
};

// The outboard size in bytes of a blob of `size` bytes with chunk groups of 16 chunks (16 KiB):
// one 64-byte pair per parent, that is (groups - 1) * 64, and 0 for at most one group.
uint64_t raw_outboard_size(uint64_t size);

// 16 secure random bytes as 32 lowercase hexadecimal digits, then ".temp". Uniqueness rests on
// the 128 random bits; no file is checked.
std::string temp_name();

// The chunks a verified leaf covers: from ceil(offset / 1024) to ceil((offset + len) / 1024). A
// partial last chunk counts as covered; a leaf that starts inside a chunk does not cover it.
tree::ChunkRanges chunk_range(uint64_t offset, uint64_t len);
// The same for a leaf value with `offset` and `data`.
template <class Leaf> tree::ChunkRanges chunk_range(const Leaf& leaf) {
  return chunk_range(leaf.offset, static_cast<uint64_t>(leaf.data.size()));
}

// The error a per-hash request gets when the hash's worker cannot take it: kind Other, "entity is
// dead".
io::Error err_entity_dead();

}  // namespace kivo::blobs::store::fs
