#pragma once
// `fs::Actor`: the command loop of one file-system store, the only reader of the store's request
// channel and internal channel. It owns the per-hash worker manager, the temp-tag scopes, the set
// of tasks it started and the callers waiting for the store to be idle. It does no blob work but
// one: each request goes to the metadata task, to the worker of its hash, to a task of its own,
// or is answered from the loop's own state; only a small file to import is read and hashed in
// the loop itself, which costs less than starting its task would.
//
// Each turn waits on four sources at once and handles one event, taking them in a fixed order:
// the worker manager's channel, internal messages, ended tasks, then new requests. The loop ends
// when every sender of the request channel is gone: it sends every live worker its shutdown
// command, waits for all its tasks and for the metadata task to close the database, and releases
// the store's runtime last.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task.hpp"
#include "base/async/task_set.hpp"
#include "base/error.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/entity_api.hpp"
#include "blobs/src/store/fs/internal_command.hpp"
#include "blobs/src/store/fs/meta/core.hpp"
#include "blobs/src/store/fs/rt_wrapper.hpp"
#include "blobs/src/store/fs/store_lock.hpp"
#include "blobs/src/store/fs/task_context.hpp"
#include "blobs/src/util/temp_tag.hpp"

namespace kivo::blobs::store::fs {

class Actor {
public:
  // Builds the loop's state on the store's runtime (run it as a task there): creates the data,
  // temporary and root folders (in that order; the first failure is returned), takes the
  // folder's lock, opens or creates the metadata database and starts the metadata task, and
  // builds the shared task context and the worker manager. The runtime itself is handed over
  // afterwards (`set_runtime`), so that a failure here never releases a runtime from inside it.
  static asio::awaitable<kivo::Result<Actor>> make(std::filesystem::path db_path,
                                                   mpsc::Receiver<api::proto::Command> requests,
                                                   mpsc::Receiver<InternalCommand> internal,
                                                   mpsc::Sender<InternalCommand> internal_tx,
                                                   std::shared_ptr<const Options> options);

  Actor(Actor&&) noexcept = default;
  Actor& operator=(Actor&&) noexcept = default;

  void set_runtime(RtWrapper rt) { rt_ = std::move(rt); }

  // The loop: runs until the request channel has closed and everything has stopped; releases
  // the store's runtime at the very end.
  static asio::awaitable<void> run(Actor self);

private:
  Actor() = default;

  asio::awaitable<void> run_inner();
  asio::awaitable<void> handle_command(api::proto::Command cmd);
  asio::awaitable<void> handle_fs_command(InternalCommand cmd);
  // A finished import: completed in place or on its hash's worker, then a pause for the commit
  // when commits are cheap.
  asio::awaitable<void> finish_import(FinishImport finish);
  asio::awaitable<void> complete_import(FinishImport finish);
  asio::awaitable<void> stop();
  void start(EntityManager::Handover handover);
  void log_task_result(const JoinResult<void>& r);
  void answer_idle_waiters();

  template <class Req> asio::awaitable<void> route(api::proto::Msg<Req> msg);

  std::shared_ptr<const TaskContext> ctx_;
  mpsc::Receiver<api::proto::Command> requests_;
  mpsc::Receiver<InternalCommand> internal_;
  std::optional<TaskSet<void>> tasks_;
  std::optional<EntityManager> manager_;
  TempTags temp_tags_;
  std::vector<oneshot::Sender<std::monostate>> idle_waiters_;
  // The metadata task: the loop waits for it to close the database before the runtime goes.
  JoinHandle<void> meta_task_;
  // How long the metadata task's commits take: below this, finished imports are committed at once.
  std::shared_ptr<meta::CommitPace> commit_pace_;
  static constexpr std::chrono::microseconds kOverlapCommitsBelow{600};
  StoreLock lock_;
  RtWrapper rt_;
};

}  // namespace kivo::blobs::store::fs
