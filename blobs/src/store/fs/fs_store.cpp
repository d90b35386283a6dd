#include "blobs/src/store/fs/fs_store.hpp"

#include <atomic>
#include <string>

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "blobs/src/store/fs/actor.hpp"
#include "blobs/src/store/gc.hpp"

namespace kivo::blobs::store::fs {

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

// Every thread of every store runtime of this process takes the next number.
std::atomic<uint64_t> g_thread_counter{0};
thread_local uint64_t t_thread_number = 0;

RuntimeOptions store_runtime_options() {
  RuntimeOptions o;
  // The store's tasks mostly hand messages to each other and to blocking threads (hashing of
  // large imports, file and database work run there). On one task thread those hand-offs are
  // queue pushes; with more, nearly each one wakes another thread: importing many small files
  // measured 1.3-2x faster with one than with two, and two beat one per core.
  o.worker_threads = 1;
  o.thread_name = [](size_t) {
    t_thread_number = g_thread_counter.fetch_add(1);
    return "oruk-blob-store-" + std::to_string(t_thread_number);
  };
  // The full name does not fit the 15 bytes the OS keeps; this keeps the number visible.
  o.os_thread_name = [](size_t) { return "blob-store-" + std::to_string(t_thread_number); };
  return o;
}

// A runtime that failed to become a store is released from a blocking thread: waiting for its
// threads there blocks no task, and never one of its own threads.
asio::awaitable<void> release_runtime(Runtime rt) {
  auto job = [rt = std::move(rt)]() mutable { rt.shutdown(); };
  co_await spawn_blocking(std::move(job));
}

}  // namespace

void RtWrapper::release() {
  if (!rt_) return;
  Runtime rt = std::move(*rt_);
  rt_.reset();
  log::trace(kLog, "dropping runtime");
  rt.shutdown();
  log::trace(kLog, "runtime dropped");
}

asio::awaitable<kivo::Result<FsStore>> FsStore::load(std::filesystem::path root) {
  Options options = Options::make(root);
  return load_with_opts(std::move(root), std::move(options));
}

asio::awaitable<kivo::Result<FsStore>> FsStore::load_with_opts(std::filesystem::path root, Options opts) {
  std::filesystem::path db_path = root / "blobs.db";
  auto options = std::make_shared<const Options>(std::move(opts));
  auto rt = Runtime::create(store_runtime_options());
  if (!rt) co_return std::unexpected(AnyError(std::move(rt.error())));
  auto [request_tx, request_rx] = mpsc::channel<api::proto::Command>(100);
  auto [internal_tx, internal_rx] = mpsc::channel<InternalCommand>(100);
  auto make = Actor::make(db_path, std::move(request_rx), std::move(internal_rx), internal_tx, options);
  JoinHandle<kivo::Result<Actor>> opening = rt->spawn(std::move(make));
  JoinResult<kivo::Result<Actor>> opened = co_await opening.join();
  if (!opened || !*opened) {
    // Whatever was built is gone with the task; the runtime goes before the error is returned.
    auto release = release_runtime(std::move(*rt));
    co_await std::move(release);
    if (!opened) co_return std::unexpected(AnyError(std::move(opened.error())));
    co_return std::unexpected(std::move(opened->error()));
  }
  Actor actor = std::move(**opened);
  Runtime& runtime = *rt;
  auto loop_runtime = runtime.executor();
  std::shared_future<void> stopped = runtime.stopped();
  actor.set_runtime(RtWrapper(std::move(*rt)));
  // Nothing keeps the loop's handle: it ends by itself once every Store handle is dropped.
  spawn(loop_runtime, Actor::run(std::move(actor)));
  // The collector holds the store weakly: it never keeps open a store every handle has let go.
  if (options->gc) spawn(loop_runtime, gc::run_gc(request_tx.downgrade(), *options->gc));
  co_return FsStore(api::StoreClient(std::move(request_tx)), std::move(internal_tx), std::move(stopped));
}

}  // namespace kivo::blobs::store::fs
