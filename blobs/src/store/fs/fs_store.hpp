#pragma once
// `FsStore`: a blob store in a folder of the file system.
//
//   <root>/blobs.db    the metadata database (entries, tags, inline data and outboards)
//   <root>/blobs.lock  held (flock) while a store has the folder open
//   <root>/data/       per-blob files: "<hex>.data", ".otree4", ".sizes4", ".bitfield"
//   <root>/temp/       temporary files of imports
//
// Each opened store runs on a runtime of its own, whose threads are named "oruk-blob-store-N"
// (N counts every store thread this process has started, from 0; the OS shows the shorter
// "blob-store-N"): its command loop, its metadata task and one worker per blob in use. Several
// stores may be open in one process, each on its own folder.
//
// Closing is in two stages: `Store::shutdown` makes the workers persist and the database close;
// dropping every handle (this one and every copy of its `Store`) stops the loop, the workers and
// the runtime, asynchronously. Opening the folder again in this process waits for that to end.
#include <filesystem>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/store/fs/internal_command.hpp"
#include "blobs/src/store/fs/options.hpp"

namespace kivo::blobs::store::fs {

class FsStore : public api::Store {
public:
  // Opens the store below `root` (used as given), creating the root, "data", "temp" and the
  // database when missing. May be awaited on any runtime; all the work runs on the new store's
  // own runtime. Fails with the error of the step that failed: the runtime that could not start,
  // a folder that could not be created (the later ones are not attempted), a folder already open
  // (ResourceBusy), the database that could not be opened. Nothing keeps running after a failure;
  // folders created before it stay.
  static asio::awaitable<kivo::Result<FsStore>> load(std::filesystem::path root);
  // The same with `options` (their paths below `root`, as `Options::make` gives them). When they
  // carry collector settings, the garbage collector runs on the store's runtime.
  static asio::awaitable<kivo::Result<FsStore>> load_with_opts(std::filesystem::path root, Options options);

  // Ready once the store has stopped completely (every handle dropped, its tasks ended, the
  // database closed and its runtime's threads gone), for callers that remove the folder or must
  // know that nothing of the store runs any more.
  std::shared_future<void> stopped() const { return stopped_; }

private:
  FsStore(api::StoreClient client, mpsc::Sender<InternalCommand> internal, std::shared_future<void> stopped)
      : api::Store(std::move(client)), internal_(std::move(internal)), stopped_(std::move(stopped)) {}

  // Kept with the handle, released with it.
  mpsc::Sender<InternalCommand> internal_;
  std::shared_future<void> stopped_;
};

}  // namespace kivo::blobs::store::fs
