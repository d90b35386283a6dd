#pragma once
// `TaskContext`: what the store's command loop, its import and batch tasks and every per-hash
// worker share. Immutable once built, held by shared pointer; its senders may be used from any
// task at once.
#include <memory>

#include "base/async/mpsc.hpp"
#include "blobs/src/store/fs/delete_set.hpp"
#include "blobs/src/store/fs/internal_command.hpp"
#include "blobs/src/store/fs/meta/db.hpp"
#include "blobs/src/store/fs/options.hpp"

namespace kivo::blobs::store::fs {

struct TaskContext {
  std::shared_ptr<const Options> options;
  // The metadata task's client.
  meta::Db db;
  // Messages to the command loop.
  mpsc::Sender<InternalCommand> internal;
  // Withdraws queued deletions of a blob's files before they are written again.
  ProtectHandle protect;
};

}  // namespace kivo::blobs::store::fs
