/*
 * Moves a blob's storage state between the metadata database, its files and the handle that a
 * worker's jobs share. A job first awaits `load`, which lets one caller fill the handle while
 * others wait; `write_batch` then swaps in the state a batch leads to and reports news to the
 * database, and the two getters read under the handle's lock. `persist` takes the state out again
 * at shutdown. While a state is taken out, a poisoned one stands in its place.
 */
#include "blobs/src/store/fs/entity_api.hpp"

#include <optional>
#include <utility>

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "blobs/src/store/fs/tree_file/storage.hpp"

// Every co_await is a statement of its own with its operands built beforehand: g++ 12 destroys
// temporaries inside a co_await expression twice.

namespace kivo::blobs::store::fs {

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

InlineLimits limits_of(const Options& o) { return InlineLimits{o.inline_.max_inline_data, o.inline_.max_inline_outboard}; }

BlobContext blob_context(const HashContext& ctx) {
  const auto& task = *ctx.global;
  // The callback owns copies of the protect handle and the hash, so it does not depend on `ctx`
  // once the context is moved into a blocking job. Calling it withdraws queued deletions for all
  // four files, whichever of them is about to be written.
  return BlobContext{ctx.id, blob_paths(task.options->path, ctx.id), limits_of(*task.options),
                     [protect = task.protect, hash = ctx.id]() mutable {
                       protect.protect(hash, {TreeFilePart::Data, TreeFilePart::Outboard, TreeFilePart::Sizes,
                                              TreeFilePart::Bitfield});
                     }};
}

// Opens what a complete entry says. Blocking.
io::Result<TreeFileStorage> open_complete(const EntryComplete<Bytes>& entry, const BlobPaths& paths) {
  std::optional<MemOrFile<Bytes, FixedSize>> data;
  if (const auto* inline_data = std::get_if<DataInline<Bytes>>(&entry.data_location)) {
    data.emplace(inline_data->payload);
  } else if (const auto* owned = std::get_if<DataOwned>(&entry.data_location)) {
    auto file = File::open_read(paths.data);
    if (!file) return std::unexpected(std::move(file.error()));
    // The size is the one recorded in the entry, not the file's length on disk.
    data.emplace(FixedSize{std::move(*file), owned->size});
  } else {
    const auto& external = std::get<DataExternal>(entry.data_location);
    if (external.paths().empty()) return io::fail(io::ErrorKind::Other, "no external data path");
    // Each external file holds the whole blob, so the first one is enough. Merging two external
    // entries sorts their paths: with /b stored and /a reported later, /a is the file opened here.
    auto file = File::open_read(external.paths().front());
    if (!file) return std::unexpected(std::move(file.error()));
    data.emplace(FixedSize{std::move(*file), external.size()});
  }
  std::optional<MemOrFile<Bytes, File>> outboard;
  if (const auto* inline_ob = std::get_if<OutboardInline<Bytes>>(&entry.outboard_location)) {
    outboard.emplace(inline_ob->payload);
  } else if (std::holds_alternative<OutboardNotNeeded>(entry.outboard_location)) {
    // An outboard that is not needed becomes empty bytes in memory, so `persist` counts it as
    // holding no file.
    outboard.emplace(Bytes());
  } else {
    auto file = File::open_read(paths.outboard);
    if (!file) return std::unexpected(std::move(file.error()));
    outboard.emplace(std::move(*file));
  }
  return TreeFileStorage(CompleteStorage{std::move(*data), std::move(*outboard)});
}

// A partial entry's files, and the complete state when their bitfield turns out complete.
struct LoadedPartial {
  TreeFileStorage state;
  // Set only when the bitfield was already complete although the database still says partial;
  // `load_state` records it before handing out `state`.
  std::optional<EntryState<Bytes>> now_complete;
};

// Blocking.
io::Result<LoadedPartial> open_partial(const Hash& hash, const BlobPaths& paths, InlineLimits limits) {
  auto file = PartialFileStorage::load(hash, paths);
  if (!file) return std::unexpected(std::move(file.error()));
  if (!file->bitfield().is_complete()) return LoadedPartial{std::move(*file), std::nullopt};
  // Read before the next line, which consumes the file object.
  uint64_t size = file->bitfield().size;
  auto complete = std::move(*file).into_complete(size, limits);
  if (!complete) return std::unexpected(std::move(complete.error()));
  return LoadedPartial{std::move(complete->storage), std::move(complete->state)};
}

// The loader's work: the state the database entry (or its absence) calls for.
asio::awaitable<TreeFileStorage> load_state(HashContext ctx) {
  if (ctx.id == Hash::empty()) co_return TreeFileStorage::empty_blob();
  meta::Db db = ctx.global->db;
  auto entry = co_await db.get(ctx.id);
  // The result has two layers: a failed lookup poisons the blob, while a successful lookup without
  // an entry means the blob is absent.
  if (!entry) co_return TreeFileStorage::poisoned(AnyError(std::move(entry.error())));
  if (!*entry) co_return TreeFileStorage(StorageAbsent{});
  BlobPaths paths = blob_paths(ctx.global->options->path, ctx.id);
  if (const auto* complete = (*entry)->as_complete()) {
    auto job = [complete = *complete, paths] { return open_complete(complete, paths); };
    auto opened = co_await spawn_blocking(std::move(job));
    if (!opened) co_return TreeFileStorage::poisoned(AnyError(std::move(opened.error())));
    co_return std::move(*opened);
  }
  auto job = [hash = ctx.id, paths, limits = limits_of(*ctx.global->options)] {
    return open_partial(hash, paths, limits);
  };
  auto opened = co_await spawn_blocking(std::move(job));
  if (!opened) co_return TreeFileStorage::poisoned(AnyError(std::move(opened.error())));
  if (opened->now_complete) {
    log::debug(kLog, "File was reconstructed as complete");
    // The completion is recorded before the state is handed out. If that fails, the opened storage
    // is dropped and the blob is poisoned, so no job sees a complete blob that the database still
    // calls partial.
    auto set = db.set(ctx.id, std::move(*opened->now_complete));
    auto recorded = co_await std::move(set);
    if (!recorded) co_return TreeFileStorage::poisoned(AnyError(std::move(recorded.error())));
  }
  co_return std::move(opened->state);
}

// While a loader runs, the handle says Loading. If the loader's job is dropped half-way, this
// puts the handle back to Initial so that a waiting job takes over instead of waiting forever.
struct LoadingGuard {
  TreeFileHandle handle;
  // Set once the loaded state is in the handle; the destructor then has nothing to undo.
  bool done = false;
  ~LoadingGuard() {
    if (done) return;
    handle.modify([](TreeFileStorage& s) {
      // Only a handle still in Loading is reset, so a state that has replaced it is never thrown
      // away.
      if (!s.is<StorageLoading>()) return false;
      s = TreeFileStorage();
      return true;
    });
  }
};

}  // namespace

BlobPaths blob_paths(const PathOptions& paths, const Hash& hash) {
  // The fields are filled by position, and this order differs from `TreeFilePart`, where the
  // outboard comes first.
  return BlobPaths{paths.data_path(hash), paths.outboard_path(hash), paths.sizes_path(hash), paths.bitfield_path(hash)};
}

asio::awaitable<void> load(HashContext ctx) {
  TreeFileHandle handle = ctx.state;
  for (;;) {
    // Subscribing comes before looking at the state, so that a load finishing between the look and
    // the wait below is still noticed.
    auto watcher = handle.subscribe();
    enum class Role { Done, Loader, Waiter } role = Role::Done;
    // Looking and claiming happen in one locked step, so of three jobs that arrive together one
    // turns Initial into Loading and the other two become waiters. Poisoned counts as done: a
    // failed load is not repeated here.
    handle.modify([&](TreeFileStorage& s) {
      if (s.is<StorageInitial>()) {
        s = StorageLoading{};
        role = Role::Loader;
        return true;
      }
      role = s.is<StorageLoading>() ? Role::Waiter : Role::Done;
      return false;
    });
    if (role == Role::Done) co_return;
    if (role == Role::Loader) {
      LoadingGuard guard{handle};
      auto work = load_state(ctx);
      TreeFileStorage loaded = co_await std::move(work);
      // Receives the replaced state, so that it is destroyed after `modify` has returned and not
      // under the lock.
      std::optional<TreeFileStorage> old;
      handle.modify([&](TreeFileStorage& s) {
        old.emplace(std::exchange(s, std::move(loaded)));
        return true;
      });
      guard.done = true;
      co_return;
    }
    // Another job is loading: wait until the state is anything but Loading.
    bool alive = co_await watcher.changed();
    // A wake-up does not prove that the blob is loaded: an abandoned load goes back to Initial,
    // and the next turn may make this job the loader.
    if (!alive) co_return;
  }
}

asio::awaitable<io::Result<void>> write_batch(HashContext ctx, std::vector<tree::TreeContentItem> batch,
                                              Bitfield bitfield) {
  log::trace(kLog, "write_batch bitfield={} batch={}", bitfield.debug_string(), batch.size());
  struct Written {
    io::Result<void> result;
    // Empty when the batch changed nothing that the database records.
    std::optional<EntryState<Bytes>> entry;
  };
  auto job = [handle = ctx.state, batch = std::move(batch), bitfield = std::move(bitfield),
              blob = blob_context(ctx)]() mutable -> Written {
    Written out;
    std::optional<TreeFileStorage> dropped;
    handle.modify([&](TreeFileStorage& s) {
      if (const auto* poisoned = s.get<StoragePoisoned>()) {
        // Refused, and the state with its cause stays as it is: earlier data was lost, so
        // accepting this batch would report a loss as a success.
        out.result = std::unexpected(poisoned_error(*poisoned));
        return false;
      }
      // The write consumes the state, so a poisoned one stands in meanwhile; should the write
      // throw, later callers meet an error instead of a moved-from state.
      TreeFileStorage taken = std::exchange(s, TreeFileStorage::poisoned());
      auto written = TreeFileStorage::write_batch(std::move(taken), batch, bitfield, blob);
      if (!written) {
        io::Error cause = std::move(written.error());
        io::ErrorKind kind = cause.kind();
        // The cause is stored in the state for later callers and also wrapped in this caller's
        // error, so it is copied here and moved only on the next line.
        s = TreeFileStorage::poisoned(AnyError(cause));
        out.result = std::unexpected(io::Error(kind, "write batch failed", AnyError(std::move(cause))));
        return false;
      }
      dropped.emplace(std::exchange(s, std::move(written->state)));
      out.entry = std::move(written->entry);
      return true;
    });
    return out;
  };
  Written written = co_await spawn_blocking(std::move(job));
  // The database is told only after the file work succeeded; a failed batch returns here and
  // leaves the entry untouched.
  if (!written.result) co_return std::move(written.result);
  if (!written.entry) co_return io::Result<void>();
  // Waiting for the commit costs one database round trip per new, validated or completed blob.
  meta::Db db = ctx.global->db;
  // If this update fails, the caller gets its error while the handle keeps the state already
  // written.
  auto update = db.update_await(ctx.id, std::move(*written.entry));
  co_return co_await std::move(update);
}

io::Result<uint64_t> current_size(const HashContext& ctx) {
  return ctx.state.read([](const TreeFileStorage& s) -> io::Result<uint64_t> {
    if (auto e = unreadable_state_error(s)) return std::unexpected(std::move(*e));
    if (const auto* mem = s.get<util::PartialMemStorage>()) return mem->bitfield.size;
    if (const auto* file = s.get<PartialFileStorage>()) return file->current_size();
    // The pointer is used unchecked because the error check above has already returned for
    // initial, loading, poisoned and absent blobs, and the two partial forms are handled before
    // it.
    return s.get<CompleteStorage>()->size();
  });
}

io::Result<Bitfield> bitfield(const HashContext& ctx) {
  return ctx.state.read([](const TreeFileStorage& s) -> io::Result<Bitfield> {
    if (auto e = unreadable_state_error(s)) return std::unexpected(std::move(*e));
    return s.bitfield();
  });
}

asio::awaitable<void> persist(HashContext ctx) {
  auto job = [handle = ctx.state, hash = ctx.id, path = ctx.global->options->path.bitfield_path(ctx.id)]() mutable {
    std::optional<TreeFileStorage> taken;
    handle.modify([&](TreeFileStorage& s) {
      taken.emplace(std::exchange(s, TreeFileStorage::poisoned()));
      // Only a partial blob in files has a bitfield to save; any other state is simply taken out
      // and destroyed.
      if (const auto* file = taken->get<PartialFileStorage>()) {
        log::trace(kLog, "writing bitfield for hash {} to {}", hash.to_hex(), path.string());
        if (auto r = file->sync_all(path); !r)
          log::error(kLog, "failed to write bitfield for {} at {}: {}", hash.to_hex(), path.string(), r.error().report());
      }
      return false;
    });
    // The taken state (and its files) goes here, after the lock.
  };
  // A state without files (a blob in memory, an absent one) has nothing to write or close: a
  // hop to a blocking thread would cost more than the work, once for every small file imported.
  bool holds_files = ctx.state.read([](const TreeFileStorage& s) {
    if (s.is<PartialFileStorage>()) return true;
    const auto* complete = s.get<CompleteStorage>();
    // One part in a file is enough: owned data with an empty outboard in memory still goes to a
    // blocking thread, while inline data with that outboard does not.
    return complete && !(complete->data.is_mem() && complete->outboard.is_mem());
  });
  if (!holds_files) {
    // The same job runs in place, so the handle still ends up poisoned as it does on the other
    // path.
    job();
    co_return;
  }
  co_await spawn_blocking(std::move(job));
}

asio::awaitable<void> EmParams::on_shutdown(entity_manager::entity_actor::State<EmParams> state,
                                            entity_manager::ShutdownCause cause) {
  log::trace(kLog, "persist {} due to {}", state.id.to_hex(), entity_manager::debug_name(cause));
  log::Span span = log::info_span(kLog, "persist", log::kv("hash", state.id.fmt_short()));
  // An asio coroutine starts only when awaited, so nothing of `persist` runs before the span is
  // attached to it.
  auto work = persist(state);
  auto instrumented = log::instrument(std::move(span), std::move(work));
  co_await std::move(instrumented);
}

}  // namespace kivo::blobs::store::fs
