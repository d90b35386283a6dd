/*
 * Carries one blob from state to state as verified batches arrive. A blob with nothing stored
 * starts as an empty memory blob, takes the batch there or in its files, and leaves the call
 * either complete or as a partial blob in files. A blob already in files keeps writing to them
 * until its bitfield is complete. On every route the bytes are written first, the batch's bitfield
 * is merged next, and only then is completeness tested. Each outcome pairs the next state with the
 * entry the database must learn, if any.
 */
#include "blobs/src/store/fs/tree_file/storage.hpp"

#include <algorithm>
#include <stdexcept>

#include "tree/src/chunk_tree.hpp"

namespace kivo::blobs::store::fs {

namespace {

using util::PartialMemStorage;
using WriteOutcome = TreeFileStorage::WriteOutcome;

std::optional<uint64_t> validated_size(const Bitfield& b) { return b.status().validated_size; }

// The highest leaf end of the batch; none without leaves.
std::optional<uint64_t> max_leaf_end(std::span<const tree::TreeContentItem> batch) {
  // Stays empty for a batch of parents only, which therefore passes the caller's size limit and is
  // written in memory.
  std::optional<uint64_t> end;
  for (const auto& item : batch) {
    if (const auto* leaf = std::get_if<tree::Leaf>(&item)) {
      // Compares by subtraction, before the sum is formed, because the unsigned addition below
      // would wrap silently.
      if (leaf->data.size() > UINT64_MAX - leaf->offset) throw std::logic_error("u64 overflow for leaf end");
      uint64_t e = leaf->offset + leaf->data.size();
      end = std::max(end.value_or(0), e);
    }
  }
  return end;
}

// Writes the runs that `mem` holds at their own offsets, so gaps in memory are not written to the
// file either.
io::Result<File> create_and_fill(const std::filesystem::path& path, const util::SparseMemFile& mem) {
  auto file = File::open_rw(path);
  if (!file) return file;
  io::Result<void> r;
  // The callback cannot stop the walk, so the first failure is kept in `r` and turns the remaining
  // runs into no-ops.
  mem.for_each_run([&](uint64_t offset, std::span<const uint8_t> bytes) {
    if (r) r = file->write_all_at(offset, bytes);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return file;
}

// A complete blob straight from memory: small data and outboards stay in memory (and go to the
// database inline), larger ones are written to their files.
io::Result<WriteOutcome> complete_from_memory(PartialMemStorage mem, const BlobContext& ctx) {
  uint64_t size = mem.bitfield.size;
  // One 64-byte pair per parent, and one parent fewer than there are 16 KiB groups: 16384 bytes
  // need 0, 16385 bytes need 64, and 1 MiB (64 groups) needs 63 * 64 = 4032.
  uint64_t outboard_size = tree::ChunkTree(size, tree::kBlockSize).outboard_size();
  // Data and outboard are placed independently, each against its own inclusive limit, so one can
  // be in memory while the other has a file.
  bool data_inline = size <= ctx.limits.max_data;
  bool outboard_in_file = outboard_size > ctx.limits.max_outboard;
  // Needed only if a file is about to be written, since a deletion still queued could remove it
  // afterwards.
  if (!data_inline || outboard_in_file) ctx.protect_files();

  std::optional<MemOrFile<Bytes, FixedSize>> data;
  DataLocation<Bytes> data_location = DataOwned{size};
  if (data_inline) {
    auto bytes = mem.data.read_exact_at(0, size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The storage and the database entry are both built from these bytes, so the two agree.
    Bytes shared(std::move(*bytes));
    data.emplace(shared);
    data_location = DataInline<Bytes>{shared};
  } else {
    auto file = create_and_fill(ctx.paths.data, mem.data);
    if (!file) return std::unexpected(std::move(file.error()));
    data.emplace(FixedSize{std::move(*file), size});
  }

  std::optional<MemOrFile<Bytes, File>> outboard;
  OutboardLocation<Bytes> outboard_location = OutboardOwned{};
  if (outboard_in_file) {
    auto file = create_and_fill(ctx.paths.outboard, mem.outboard);
    if (!file) return std::unexpected(std::move(file.error()));
    outboard.emplace(std::move(*file));
  } else if (outboard_size == 0) {
    // A blob of at most one chunk group has no parents; the entry says so instead of carrying an
    // empty inline value.
    outboard.emplace(Bytes());
    outboard_location = OutboardNotNeeded{};
  } else {
    auto bytes = mem.outboard.read_exact_at(0, outboard_size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    Bytes shared(std::move(*bytes));
    outboard.emplace(shared);
    outboard_location = OutboardInline<Bytes>{shared};
  }
  return WriteOutcome{CompleteStorage{std::move(*data), std::move(*outboard)},
                      EntryState<Bytes>::complete(std::move(data_location), std::move(outboard_location))};
}

// After the batch is in the files and its bitfield merged: complete or still partial.
io::Result<WriteOutcome> finish_file_batch(PartialFileStorage file, bool report_partial, const BlobContext& ctx) {
  // Completion produces an entry whatever `report_partial` says; that flag matters only while
  // chunks are still missing.
  if (file.bitfield().is_complete()) {
    // Read before the move below, which gives `file` up.
    uint64_t size = file.bitfield().size;
    auto complete = std::move(file).into_complete(size, ctx.limits);
    if (!complete) return std::unexpected(std::move(complete.error()));
    return WriteOutcome{std::move(complete->storage), std::move(complete->state)};
  }
  std::optional<EntryState<Bytes>> entry;
  if (report_partial) entry = EntryState<Bytes>::partial(validated_size(file.bitfield()));
  return WriteOutcome{std::move(file), std::move(entry)};
}

io::Result<WriteOutcome> write_partial_file(PartialFileStorage file, std::span<const tree::TreeContentItem> batch,
                                            const Bitfield& batch_bitfield, const BlobContext& ctx) {
  // Must precede the merge: the bitfield may claim only chunks whose bytes were written.
  if (auto r = file.write_batch(batch_bitfield.size, batch); !r) return std::unexpected(std::move(r.error()));
  // Sampled before the merge to detect the change from no validated size to one. Only that change
  // is reported, so later partial batches give the database nothing new to store.
  bool was_validated = validated_size(file.bitfield()).has_value();
  file.bitfield().update(batch_bitfield);
  bool newly_validated = !was_validated && validated_size(file.bitfield()).has_value();
  return finish_file_batch(std::move(file), newly_validated, ctx);
}

io::Result<WriteOutcome> write_partial_mem(PartialMemStorage mem, std::span<const tree::TreeContentItem> batch,
                                           const Bitfield& batch_bitfield, const BlobContext& ctx) {
  // The highest end decides, not the batch's total: with a limit of 16384, a single 1024-byte leaf
  // at offset 16384 ends at 17408 and goes to files.
  auto end = max_leaf_end(batch);
  if (end && *end > ctx.limits.max_data) {
    // Too big for memory: move what memory holds to the files first, then write there.
    ctx.protect_files();
    auto file = PartialFileStorage::persist(std::move(mem), ctx.paths);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto r = file->write_batch(batch_bitfield.size, batch); !r) return std::unexpected(std::move(r.error()));
    file->bitfield().update(batch_bitfield);
    // Passes true because the blob was in memory until now, so the database has yet to learn of
    // its partial entry.
    return finish_file_batch(std::move(*file), true, ctx);
  }
  if (auto r = mem.write_batch(batch_bitfield.size, batch); !r) return std::unexpected(std::move(r.error()));
  mem.bitfield.update(batch_bitfield);
  // A small blob that arrives whole in one batch ends here, without a detour through the partial
  // files.
  if (mem.bitfield.is_complete()) return complete_from_memory(std::move(mem), ctx);
  ctx.protect_files();
  // Taken now because `persist` consumes `mem` and its bitfield.
  std::optional<uint64_t> size = validated_size(mem.bitfield);
  // An incomplete blob moves to files even when small, which is what confines the memory state to
  // a single call.
  auto file = PartialFileStorage::persist(std::move(mem), ctx.paths);
  if (!file) return std::unexpected(std::move(file.error()));
  return WriteOutcome{std::move(*file), EntryState<Bytes>::partial(size)};
}

}  // namespace

io::Error poisoned_error(const StoragePoisoned& p) {
  io::ErrorKind kind = io::ErrorKind::Other;
  // Without an `io::Error` in the cause, the kind stays `Other`.
  if (const auto* e = p.cause.find<io::Error>()) kind = e->kind();
  return io::Error(kind, "poisoned storage", p.cause);
}

Bitfield TreeFileStorage::bitfield() const {
  return std::visit(
      [](const auto& s) -> Bitfield {
        using S = std::decay_t<decltype(s)>;
        // The final `else` takes whatever is not named above it, so a new alternative of the
        // variant would read as empty unless it gets its own branch.
        if constexpr (std::is_same_v<S, StorageInitial>) throw std::logic_error("initial storage should not be used");
        else if constexpr (std::is_same_v<S, StorageLoading>) throw std::logic_error("loading storage should not be used");
        else if constexpr (std::is_same_v<S, util::PartialMemStorage>) return s.bitfield;
        else if constexpr (std::is_same_v<S, PartialFileStorage>) return s.bitfield();
        else if constexpr (std::is_same_v<S, CompleteStorage>) return Bitfield::complete(s.size());
        else return Bitfield::empty();  // Absent, Poisoned
      },
      value_);
}

std::string_view TreeFileStorage::name() const {
  // Indexed by the variant's position, so the names must follow the order of the alternatives in
  // `Variant`; index 3, for example, is `PartialMem`.
  static constexpr std::string_view kNames[] = {"Initial",     "Loading",  "Absent",  "PartialMem",
                                                 "PartialFile", "Complete", "Poisoned"};
  return kNames[value_.index()];
}

// Takes the state by value: when an error is returned, the state passed in is not handed back.
io::Result<TreeFileStorage::WriteOutcome> TreeFileStorage::write_batch(TreeFileStorage state,
                                                                       std::span<const tree::TreeContentItem> batch,
                                                                       const Bitfield& batch_bitfield,
                                                                       const BlobContext& ctx) {
  // Turns an absent blob into an empty memory blob, so its first batch falls through to the memory
  // route on the next line.
  if (state.is<StorageAbsent>()) state = PartialMemStorage{};
  if (auto* mem = state.get<PartialMemStorage>()) return write_partial_mem(std::move(*mem), batch, batch_bitfield, ctx);
  if (auto* file = state.get<PartialFileStorage>())
    return write_partial_file(std::move(*file), batch, batch_bitfield, ctx);
  if (const auto* poisoned = state.get<StoragePoisoned>()) return std::unexpected(poisoned_error(*poisoned));
  // Initial and Loading never reach here (writers load first); a complete blob has every byte.
  return WriteOutcome{std::move(state), std::nullopt};
}

}  // namespace kivo::blobs::store::fs
