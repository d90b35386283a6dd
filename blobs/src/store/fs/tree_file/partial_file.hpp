#pragma once
// `PartialFileStorage`: a partial blob in its per-hash files in the store's data folder:
//
//   "<hex>.data"     the blob's bytes, each leaf at its own offset; gaps are holes
//   "<hex>.otree4"   the pre-order outboard: the pair of the parent with pre-order offset p at
//                    [64p, 64p + 64), left value first; pairs never written are holes
//   "<hex>.sizes4"   per 16 KiB chunk group b, at [8b, 8b + 8): the blob size (u64 little-endian)
//                    claimed by the last write of a leaf of that group; the current size is the
//                    last whole slot (0 for a file under 8 bytes)
//   "<hex>.bitfield" the saved `Bitfield` (bitfield_file.hpp); empty means dirty
//
// Dirty marking: while no worker has the blob loaded, a clean bitfield file describes exactly what
// the three other files hold. Loading reads it and empties it at once (truncate, sync), so from
// then on it says "dirty" whatever happens to the process; only the worker's shutdown writes it
// again, after the three files are synced. A load that finds it empty, short, damaged or missing
// rebuilds the bitfield from the data and outboard, keeping only chunk groups that verify
// against the blob's hash: a crash can lose the record of data, never make unverified data count.
//
// All I/O is blocking and positional: run these on a blocking thread, under the blob's lock.
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "base/error.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/entry_state.hpp"
#include "blobs/src/store/fs/tree_file/complete.hpp"
#include "blobs/src/store/util/partial_mem_storage.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::store::fs {

// The four files of one blob.
struct BlobPaths {
  std::filesystem::path data;
  std::filesystem::path outboard;
  std::filesystem::path sizes;
  std::filesystem::path bitfield;
};

// Which complete blobs keep their data and outboard in memory (and in the database). Bytes,
// inclusive.
struct InlineLimits {
  uint64_t max_data = 16384;
  uint64_t max_outboard = 16384;
};

// A complete storage and the entry state the database must learn for it.
struct CompleteResult {
  CompleteStorage storage;
  EntryState<Bytes> state;
};

// Reads exactly `len` bytes from offset 0. A file shorter than that is UnexpectedEof "failed to
// fill whole buffer": a complete blob must never be built from fewer bytes than its size.
io::Result<Bytes> read_exact_prefix(const File& file, uint64_t len);

class PartialFileStorage {
public:
  PartialFileStorage(Bitfield bitfield, File data, File outboard, File sizes)
      : bitfield_(std::move(bitfield)), data_(std::move(data)), outboard_(std::move(outboard)),
        sizes_(std::move(sizes)) {}

  // Opens the three data files read-write (created when missing, never truncated); their first
  // open failure is returned. Then reads and empties the bitfield file; any problem with it
  // (missing, dirty, short, damaged) is logged at trace level and the bitfield is rebuilt instead.
  static io::Result<PartialFileStorage> load(const Hash& hash, const BlobPaths& paths);

  // Moves an in-memory partial blob to its files: opens the three data files read-write, writes
  // every written run of the memory data and outboard at its offset and the size claim into the
  // sizes file, and syncs the three. The bitfield file is not written. The caller withdraws
  // queued deletions of the four files first.
  static io::Result<PartialFileStorage> persist(util::PartialMemStorage mem, const BlobPaths& paths);

  const Bitfield& bitfield() const { return bitfield_; }
  Bitfield& bitfield() { return bitfield_; }
  const File& data() const { return data_; }
  const File& outboard() const { return outboard_; }
  const File& sizes() const { return sizes_; }

  // Writes each leaf into ".data" (then `claimed_size` into its group's slot of ".sizes4") and
  // each parent of the tree of `claimed_size` into ".otree4"; parents without a stored pair are
  // skipped. The first failed write ends the batch; earlier writes stay. `bitfield` is untouched.
  io::Result<void> write_batch(uint64_t claimed_size, std::span<const tree::TreeContentItem> batch);

  // Syncs the three data files, then writes the bitfield file (digest and payload) and syncs it.
  // A failed sync of a data file leaves the bitfield file as it was.
  io::Result<void> sync_all(const std::filesystem::path& bitfield_path) const;

  // The size in the last whole slot of ".sizes4"; 0 when the file is under 8 bytes.
  io::Result<uint64_t> current_size() const;

  // Turns the files into a complete blob of `size` bytes: data within `limits.max_data` is read
  // into memory (inline), else the data file is kept (owned); an outboard of 0 bytes is not
  // needed, one within `limits.max_outboard` is read into memory, a larger one keeps its file.
  // Reads exactly the bytes the size calls for, or fails. Files that are kept are synced first,
  // since the caller records the blob complete next.
  io::Result<CompleteResult> into_complete(uint64_t size, InlineLimits limits) &&;

private:
  Bitfield bitfield_;
  File data_;
  File outboard_;
  File sizes_;
};

// Writes `size.size` into the slot of the group of the leaf at byte `size.offset`.
io::Result<void> persist_size_info(const util::SizeInfo& size, const File& sizes);

// The size in the last whole slot of a sizes file; 0 when it is under 8 bytes.
io::Result<uint64_t> read_current_size(const File& sizes);

// Rebuilds a partial blob's bitfield from its files: the size from the sizes file (0 when it
// cannot be read), then every chunk group whose data verifies against `hash` through the outboard.
Bitfield reconstruct_bitfield(const Hash& hash, const File& data, const File& outboard, const File& sizes);

}  // namespace kivo::blobs::store::fs
