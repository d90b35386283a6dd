/*
 * Deletes, at a fixed interval, the store's blobs that no root reaches. `run_gc` loops over sleep,
 * protect callback and `gc_run_once`, which clears protection, lets `gc_mark` fill the live set
 * and passes that same set to `gc_sweep`. The phases return nothing and report through an event
 * sink; `logging_sink` keeps a phase's `GcError` in an optional that `gc_run_once` checks after
 * each phase. The sweep starts only after a mark without such an error, since a live set cut short
 * would let it delete blobs still in use.
 */
#include "blobs/src/store/gc.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/sleep.hpp"
#include "base/log/log.hpp"

namespace kivo::blobs::store::gc {

namespace {

log::Target kLog{"oruk_blobs::store::gc"};

constexpr size_t kDeleteBatch = 100;

using Result = std::expected<void, api::Error>;

// Collects all roots first, then adds each root's hash and, for a hash sequence, its children.
// Children are added as plain hashes and not expanded, so a sequence listed inside another is
// followed only if it is a root itself.
asio::awaitable<Result> mark_task(api::Store store, LiveSet& live, const GcEventSink& emit) {
  // Keyed by hash and format: several tags on the same pair cost one export, while a hash tagged
  // in two formats still has its HashSeq root expanded.
  std::unordered_set<HashAndFormat> roots;
  emit(GcDebug{"traversing tags"});
  auto listing = store.tags().list_with_opts(api::proto::ListTagsRequest{});
  auto tags = co_await std::move(listing);
  if (!tags) co_return std::unexpected(tags.error().to_api_error());
  for (auto& item : *tags) {
    // One unreadable tag ends the mark, because its blob would be missing from `live` and be
    // swept.
    if (!item) co_return std::unexpected(api::Error(std::move(item.error())));
    HashAndFormat root{item->hash, item->format};
    emit(GcDebug{fmt::format("adding root {} {}", item->name.debug_string(), root.debug_string())});
    roots.insert(root);
  }
  emit(GcDebug{"traversing temp roots"});
  auto temp_listing = store.tags().list_temp_tags();
  auto temps = co_await std::move(temp_listing);
  if (!temps) co_return std::unexpected(temps.error().to_api_error());
  for (const auto& root : *temps) {
    emit(GcDebug{fmt::format("adding temp root {}", root.debug_string())});
    roots.insert(root);
  }
  for (const auto& root : roots) {
    live.insert(root.hash);
    if (root.format != BlobFormat::HashSeq) continue;
    // Read as a verified stream, never whole: the children read before a failure stay live.
    auto progress = store.blobs().export_tree_with_opts(api::proto::ExportTreeRequest{root.hash, ChunkRanges::all()}, 32);
    api::HashStream children = std::move(progress).hashes();
    for (;;) {
      auto reading = children.next();
      auto child = co_await std::move(reading);
      // An empty result is the end of the stream. An error item only warns, and the loop asks for
      // the next one.
      if (!child) break;
      if (*child) live.insert(**child);
      else emit(GcWarning{"error while traversing hashseq: " + child->error().report(), std::nullopt});
    }
  }
  emit(GcDebug{fmt::format("gc mark done. found {} live blobs", live.size())});
  co_return Result();
}

// `std::exchange` empties the caller's vector while handing its hashes over, so the sweep can go
// on filling the same one.
asio::awaitable<Result> delete_batch(api::Store& store, std::vector<Hash>& batch) {
  auto deleting = store.blobs().del(std::exchange(batch, {}));
  auto deleted = co_await std::move(deleting);
  if (!deleted) co_return std::unexpected(deleted.error().to_api_error());
  co_return Result();
}

// Works through the listing as it streams, so only the current batch of dead hashes is held. The
// first listing or delete error ends the sweep before the sync; batches already sent are not
// undone.
asio::awaitable<Result> sweep_task(api::Store store, const LiveSet& live, const GcEventSink& emit) {
  auto listing = store.blobs().list().stream();
  auto items = co_await std::move(listing);
  if (!items) co_return std::unexpected(api::Error::from_rpc_error(items.error()));
  std::vector<Hash> batch;
  int32_t count = 0;
  for (;;) {
    auto receiving = items->recv();
    std::optional<io::Result<Hash>> item = co_await std::move(receiving);
    if (!item) break;
    if (!*item) co_return std::unexpected(api::Error(std::move(item->error())));
    if (live.contains(**item)) continue;
    batch.push_back(**item);
    ++count;
    // With 250 dead blobs this sends 100 twice and the check after the loop sends the last 50;
    // with exactly 200 nothing is left for that check.
    if (batch.size() == kDeleteBatch) {
      auto deleting = delete_batch(store, batch);
      auto deleted = co_await std::move(deleting);
      if (!deleted) co_return deleted;
    }
  }
  if (!batch.empty()) {
    auto deleting = delete_batch(store, batch);
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return deleted;
  }
  auto syncing = store.sync_db();
  auto synced = co_await std::move(syncing);
  if (!synced) co_return std::unexpected(synced.error().to_api_error());
  emit(GcDebug{fmt::format("deleted {} blobs", count)});
  co_return Result();
}

// Logs a phase's events; keeps its error.
GcEventSink logging_sink(const char* phase, std::optional<api::Error>& failure) {
  // The lambda writes through the captured reference, so `failure` must outlive the sink. Only a
  // `GcError` sets it; warnings are just logged.
  return [phase, &failure](const GcMarkEvent& event) {
    if (const auto* d = std::get_if<GcDebug>(&event)) {
      log::debug(kLog, "{}", d->text);
    } else if (const auto* w = std::get_if<GcWarning>(&event)) {
      log::warn(kLog, "{}: {}", w->text, w->error ? w->error->report() : std::string("None"));
    } else {
      const auto& e = std::get<GcError>(event);
      log::error(kLog, "error during gc {}: {}", phase, e.error.report());
      failure.emplace(e.error);
    }
  };
}

}  // namespace

asio::awaitable<void> gc_mark(api::Store store, LiveSet& live, const GcEventSink& emit) {
  auto marking = mark_task(std::move(store), live, emit);
  auto marked = co_await std::move(marking);
  if (!marked) emit(GcError{std::move(marked.error())});
}

asio::awaitable<void> gc_sweep(api::Store store, const LiveSet& live, const GcEventSink& emit) {
  auto sweeping = sweep_task(std::move(store), live, emit);
  auto swept = co_await std::move(sweeping);
  if (!swept) emit(GcError{std::move(swept.error())});
}

asio::awaitable<std::expected<void, api::Error>> gc_run_once(api::Store store, LiveSet& live) {
  log::debug(kLog, "gc: start externally_protected={}", live.size());
  // Has to come before the mark: clearing later would drop the protection of blobs written while
  // the tags are being read, which `live` may not contain.
  auto clearing = store.clear_protected();
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return std::unexpected(cleared.error().to_api_error());
  std::optional<api::Error> failure;
  GcEventSink mark_sink = logging_sink("mark", failure);
  auto marking = gc_mark(store, live, mark_sink);
  co_await std::move(marking);
  if (failure) co_return std::unexpected(std::move(*failure));
  log::debug(kLog, "gc: sweep total_protected={}", live.size());
  GcEventSink sweep_sink = logging_sink("sweep", failure);
  auto sweeping = gc_sweep(store, live, sweep_sink);
  co_await std::move(sweeping);
  if (failure) co_return std::unexpected(std::move(*failure));
  log::debug(kLog, "gc: done");
  co_return Result();
}

asio::awaitable<void> run_gc(mpsc::WeakSender<api::proto::Command> store, GcConfig config) {
  log::debug(kLog, "gc enabled with interval {}ms",
             std::chrono::duration_cast<std::chrono::milliseconds>(config.interval).count());
  LiveSet live;
  for (;;) {
    // Forgets the previous run's hashes, which would otherwise stay live for good, and whatever an
    // aborting callback had added.
    live.clear();
    auto sleeping = kivo::sleep(config.interval);
    co_await std::move(sleeping);
    // Only tests that the store still exists. The temporary strong sender is gone before the
    // callback runs, so a slow callback does not keep the store open.
    if (!store.upgrade()) co_return;
    if (config.protect_callback) {
      auto protecting = (*config.protect_callback)(live);
      ProtectOutcome outcome = co_await std::move(protecting);
      if (outcome == ProtectOutcome::Abort) {
        log::info(kLog, "abort gc run: protect callback indicated abort");
        continue;
      }
    }
    // Upgraded again because the last other handle may have gone during the callback. The strong
    // sender lives no longer than this iteration, so none is held over the next sleep.
    std::optional<mpsc::Sender<api::proto::Command>> strong = store.upgrade();
    if (!strong) co_return;
    api::Store client{api::StoreClient(std::move(*strong))};
    auto running = gc_run_once(std::move(client), live);
    auto ran = co_await std::move(running);
    if (!ran) {
      log::error(kLog, "error during gc run: {}", ran.error().report());
      co_return;
    }
  }
}

}  // namespace kivo::blobs::store::gc
