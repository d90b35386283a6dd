/*
 * Keeps a partial blob on disk as three open files (data, outboard, sizes) plus a bitfield file
 * that is meaningful only while the blob is not loaded. Loading empties the bitfield file,
 * write_batch then changes the three open files alone, and sync_all writes the bitfield back after
 * syncing them. If that last step never happens, the next load finds no usable bitfield and
 * rebuilds it by checking the data against the outboard. into_complete ends the partial form and
 * decides separately for data and outboard whether each moves into memory or stays a file.
 */
#include "blobs/src/store/fs/tree_file/partial_file.hpp"

#include <variant>
#include <vector>

#include "blobs/src/protocol/range_spec.hpp"
#include "blobs/src/store/fs/tree_file/bitfield_file.hpp"
#include "base/log/log.hpp"
#include "tree/src/chunk_tree.hpp"
#include "tree/src/io/outboard.hpp"
#include "tree/src/io/sync.hpp"

namespace kivo::blobs::store::fs {

namespace {

log::Target kLog{"oruk_blobs::store::fs::tree_file"};

// The bytes of one chunk group; each group has one 8-byte slot in the sizes file.
constexpr uint64_t kGroupBytes = uint64_t{1024} << tree::kBlockSize;

// A borrowed file as a positional reader for the tree code.
struct FileReader {
  const File* file;
  io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const { return file->read_at(offset, buf); }
};

struct FileReadAt final : tree::ReadAt {
  explicit FileReadAt(const File& f) : file(f) {}
  io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
    return file.read_at(offset, buf);
  }
  // Held by reference, so the file must outlive the reader.
  const File& file;
};

struct Opened {
  File data, outboard, sizes;
};

io::Result<Opened> open_data_files(const BlobPaths& paths) {
  auto data = File::open_rw(paths.data);
  if (!data) return std::unexpected(std::move(data.error()));
  auto outboard = File::open_rw(paths.outboard);
  if (!outboard) return std::unexpected(std::move(outboard.error()));
  auto sizes = File::open_rw(paths.sizes);
  if (!sizes) return std::unexpected(std::move(sizes.error()));
  return Opened{std::move(*data), std::move(*outboard), std::move(*sizes)};
}

// Reads the bitfield file whole, then empties it on disk: from here on it says "dirty".
io::Result<std::vector<uint8_t>> take_bitfield_file(const std::filesystem::path& path) {
  auto file = File::open_rw_existing(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto bytes = file->read_all();
  if (!bytes) return bytes;
  if (auto r = file->set_len(0); !r) return std::unexpected(std::move(r.error()));
  // Synced before the caller can write data, so that a crash cannot bring back a bitfield older
  // than the files it describes.
  if (auto r = file->sync_all(); !r) return std::unexpected(std::move(r.error()));
  return bytes;
}

}  // namespace

io::Result<Bytes> read_exact_prefix(const File& file, uint64_t len) {
  std::vector<uint8_t> out(len);
  if (auto r = file.read_exact_at(0, out); !r) return std::unexpected(std::move(r.error()));
  return Bytes(std::move(out));
}

io::Result<uint64_t> read_current_size(const File& sizes) {
  auto len = sizes.len();
  if (!len) return std::unexpected(std::move(len.error()));
  if (*len < 8) return uint64_t{0};
  uint8_t slot[8];
  // Reads the last whole slot and ignores a partial tail: a 20-byte file gives (20 / 8) * 8 - 8 =
  // 8, so bytes 8 to 15 are used.
  if (auto r = sizes.read_exact_at((*len / 8) * 8 - 8, slot); !r) return std::unexpected(std::move(r.error()));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | slot[i];
  return v;
}

io::Result<void> persist_size_info(const util::SizeInfo& size, const File& sizes) {
  uint8_t slot[8];
  for (int i = 0; i < 8; ++i) slot[i] = static_cast<uint8_t>(size.size >> (8 * i));
  // With 16384-byte groups, offset 32768 falls in slot 2, at byte 16. Since read_current_size
  // takes the last slot, the size stored with the highest group written counts, in whatever order
  // the writes came.
  return sizes.write_all_at((size.offset / kGroupBytes) * 8, slot);
}

Bitfield reconstruct_bitfield(const Hash& hash, const File& data, const File& outboard, const File& sizes) {
  // An unreadable sizes file counts as size 0, like one too short for a slot, so this function has
  // no failure to report.
  uint64_t size = read_current_size(sizes).value_or(0);
  // The blob's hash serves as the tree's root, so only ranges that verify against it are found.
  tree::PreOrderOutboard<FileReader> ob(tree::Blake3Cv(hash.as_bytes()), tree::ChunkTree(size, tree::kBlockSize),
                                        FileReader{&outboard});
  FileReadAt reader(data);
  ChunkRanges found;
  // A read error (a group past the end of a short file) drops only what it covers: later groups
  // lie further on and would fail the same way.
  for (auto& item : tree::valid_ranges(ob, reader, ChunkRanges::all()))
    if (item) found |= ChunkRanges::range(item->start, item->end);
  log::info(kLog, "reconstructed range is {}", debug_string(found));
  return Bitfield::make(std::move(found), size);
}

io::Result<PartialFileStorage> PartialFileStorage::load(const Hash& hash, const BlobPaths& paths) {
  auto files = open_data_files(paths);
  if (!files) return std::unexpected(std::move(files.error()));
  auto bytes = take_bitfield_file(paths.bitfield);
  io::Result<Bitfield> bitfield =
      bytes ? decode_bitfield_file(*bytes) : io::Result<Bitfield>(std::unexpected(std::move(bytes.error())));
  // Reached for a missing, dirty or damaged bitfield file, and also when emptying it failed; none
  // of these fails the load, only opening the three data files does.
  if (!bitfield) {
    log::trace(kLog, "failed to read bitfield for {} at {}: {}", hash.to_hex(), paths.bitfield.string(),
                bitfield.error().report());
    log::trace(kLog, "reconstructing bitfield from outboard");
    bitfield = reconstruct_bitfield(hash, files->data, files->outboard, files->sizes);
  }
  return PartialFileStorage(std::move(*bitfield), std::move(files->data), std::move(files->outboard),
                            std::move(files->sizes));
}

io::Result<PartialFileStorage> PartialFileStorage::persist(util::PartialMemStorage mem, const BlobPaths& paths) {
  auto files = open_data_files(paths);
  if (!files) return std::unexpected(std::move(files.error()));
  // Starts as success and is tested before each step, so the first error skips all later writes
  // and syncs and is the one returned. The bitfield file is not written here; that is left to
  // sync_all.
  io::Result<void> r;
  mem.data.for_each_run([&](uint64_t offset, std::span<const uint8_t> bytes) {
    if (r) r = files->data.write_all_at(offset, bytes);
  });
  mem.outboard.for_each_run([&](uint64_t offset, std::span<const uint8_t> bytes) {
    if (r) r = files->outboard.write_all_at(offset, bytes);
  });
  if (r) r = persist_size_info(mem.size, files->sizes);
  if (r) r = files->data.sync_all();
  if (r) r = files->outboard.sync_all();
  if (r) r = files->sizes.sync_all();
  if (!r) return std::unexpected(std::move(r.error()));
  return PartialFileStorage(std::move(mem.bitfield), std::move(files->data), std::move(files->outboard),
                            std::move(files->sizes));
}

io::Result<void> PartialFileStorage::write_batch(uint64_t claimed_size,
                                                 std::span<const tree::TreeContentItem> batch) {
  // The claimed size fixes the tree's shape and with it the place of each hash pair. bitfield_ is
  // not touched by this method, so the ranges written have to be recorded in it separately.
  tree::ChunkTree geometry(claimed_size, tree::kBlockSize);
  for (const auto& item : batch) {
    if (const auto* leaf = std::get_if<tree::Leaf>(&item)) {
      log::trace(kLog, "write_batch f={} o={} l={}", data_.path().string(), leaf->offset, leaf->data.size());
      if (auto r = data_.write_all_at(leaf->offset, leaf->data.span()); !r) return r;
      // Comes after the data, so a failed leaf write records no size for that leaf.
      if (auto r = persist_size_info(util::SizeInfo{leaf->offset, claimed_size}, sizes_); !r) return r;
      continue;
    }
    const auto& parent = std::get<tree::Parent>(item);
    auto offset = geometry.pre_order_offset(parent.node);
    // A node without an offset has no place in the stored outboard and is passed over.
    if (!offset) continue;
    uint8_t pair[64];
    tree::write_hash_pair(parent.pair, std::span<uint8_t, 64>(pair));
    // A pair is two 32-byte hashes, so the node at pre-order index 3 is written at byte 192.
    if (auto r = outboard_.write_all_at(*offset * 64, pair); !r) return r;
  }
  return {};
}

io::Result<void> PartialFileStorage::sync_all(const std::filesystem::path& bitfield_path) const {
  // The three files must reach the disk before the bitfield does; otherwise a crash could leave a
  // valid bitfield claiming ranges that were lost.
  if (auto r = data_.sync_all(); !r) return r;
  if (auto r = outboard_.sync_all(); !r) return r;
  if (auto r = sizes_.sync_all(); !r) return r;
  log::trace(kLog, "writing bitfield {} to {}", bitfield_.debug_string(), bitfield_path.string());
  std::vector<uint8_t> bytes = encode_bitfield_file(bitfield_);
  // A crash between truncating and the final sync can leave the file empty or cut short; decoding
  // rejects that and the next load reconstructs.
  auto file = File::create_truncate(bitfield_path);
  if (!file) return std::unexpected(std::move(file.error()));
  if (auto r = file->write_all_at(0, bytes); !r) return r;
  return file->sync_all();
}

io::Result<uint64_t> PartialFileStorage::current_size() const { return read_current_size(sizes_); }

// Moves files out of the object, so it must not be used again after the call, even when the call
// fails.
io::Result<CompleteResult> PartialFileStorage::into_complete(uint64_t size, InlineLimits limits) && {
  uint64_t outboard_size = tree::ChunkTree(size, tree::kBlockSize).outboard_size();
  std::optional<MemOrFile<Bytes, FixedSize>> data;
  DataLocation<Bytes> data_location = DataOwned{size};
  // The limit is inclusive: a blob of exactly max_data bytes is still read into memory and
  // recorded inline.
  if (size <= limits.max_data) {
    auto bytes = read_exact_prefix(data_, size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    data.emplace(*bytes);
    data_location = DataInline<Bytes>{*bytes};
  } else {
    // The entry is recorded complete right after this: its file must not have holes after a crash.
    if (auto r = data_.sync_all(); !r) return std::unexpected(std::move(r.error()));
    data.emplace(FixedSize{std::move(data_), size});
  }
  std::optional<MemOrFile<Bytes, File>> outboard;
  OutboardLocation<Bytes> outboard_location = OutboardOwned{};
  // A 20480-byte blob spans two 16 KiB groups and needs one parent, so its outboard is 64 bytes:
  // it stays a file when max_outboard is below 64 and is read into memory otherwise.
  if (outboard_size > limits.max_outboard) {
    if (auto r = outboard_.sync_all(); !r) return std::unexpected(std::move(r.error()));
    outboard.emplace(std::move(outboard_));
  } else if (outboard_size == 0) {
    outboard.emplace(Bytes());
    // No hash pairs exist for a blob of a single group, so nothing is read and the entry records
    // that no outboard is needed.
    outboard_location = OutboardNotNeeded{};
  } else {
    auto bytes = read_exact_prefix(outboard_, outboard_size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    log::trace(kLog, "read outboard from file: {}", bytes->size());
    outboard.emplace(*bytes);
    outboard_location = OutboardInline<Bytes>{*bytes};
  }
  return CompleteResult{CompleteStorage{std::move(*data), std::move(*outboard)},
                        EntryState<Bytes>::complete(std::move(data_location), std::move(outboard_location))};
}

}  // namespace kivo::blobs::store::fs
