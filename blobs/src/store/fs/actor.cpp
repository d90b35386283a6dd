#include "blobs/src/store/fs/actor.hpp"

#include <utility>

#include "base/async/select.hpp"
#include "base/log/log.hpp"
#include "blobs/src/store/fs/batch.hpp"
#include "blobs/src/store/fs/hash_specific.hpp"
#include "blobs/src/store/fs/import/finish.hpp"
#include "blobs/src/store/fs/import/hand_over.hpp"
#include "blobs/src/store/fs/import/import_bytes.hpp"
#include "blobs/src/store/fs/import/import_path.hpp"
#include "blobs/src/store/fs/meta/actor.hpp"
#include "blobs/src/store/fs/meta/list.hpp"
#include "blobs/src/store/fs/skip_in_use.hpp"

// Every co_await is a statement of its own with its operands built beforehand: g++ 12 destroys
// temporaries inside a co_await expression twice.

namespace kivo::blobs::store::fs {

namespace proto = api::proto;

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

// Starts what is spawned in its scope outside any span: a worker serves many requests and must
// not stay inside the first one's span.
class NoSpan {
public:
  NoSpan() : saved_(std::exchange(log::detail::current_span_slot(), nullptr)) {}
  NoSpan(const NoSpan&) = delete;
  NoSpan& operator=(const NoSpan&) = delete;
  ~NoSpan() { log::detail::current_span_slot() = std::move(saved_); }

private:
  log::detail::SpanRef saved_;
};

// A reply of the metadata task that lands in the caller's one-shot channel.
template <class T> meta::Reply<T> reply_to(oneshot::Sender<T> tx) {
  return meta::Reply<T>([tx = std::move(tx)](T value) mutable { static_cast<void>(tx.send(std::move(value))); });
}

// `Store::shutdown`: first every worker of the moment persists (its running jobs are stopped, so
// that an observer cannot hold the store open), then the metadata task closes the database and
// answers. Runs as a task of its own, so the loop keeps serving meanwhile.
asio::awaitable<void> shutdown_store(std::vector<EntityManager::Sender> workers, proto::Msg<proto::ShutdownRequest> msg,
                                     meta::Db db) {
  std::vector<oneshot::Receiver<std::monostate>> stopped;
  for (auto& worker : workers) {
    auto [done_tx, done_rx] = oneshot::channel<std::monostate>();
    entity_manager::entity_actor::Command<EmParams> cmd(entity_manager::entity_actor::Shutdown{true, std::move(done_tx)});
    auto send = worker.send(std::move(cmd));
    auto sent = co_await std::move(send);
    // A sender held here would keep a stopped worker from going back to the pool.
    worker = EntityManager::Sender();
    if (sent) stopped.push_back(std::move(done_rx));
  }
  for (auto& done : stopped) {
    auto wait = done.recv();
    static_cast<void>(co_await std::move(wait));
  }
  meta::Command cmd = meta::TopLevelCommand(meta::Shutdown{reply_to(std::move(msg.tx))});
  auto send = db.send(std::move(cmd));
  static_cast<void>(co_await std::move(send));
}

// A listing whose snapshot could not be had still answers, with one error item.
void fail_listing(mpsc::Sender<io::Result<Hash>>& tx, io::Error e) {
  log::error(kLog, "error listing blobs: {}", e.report());
  static_cast<void>(tx.try_send(std::unexpected(std::move(e))));
}

}  // namespace

asio::awaitable<kivo::Result<Actor>> Actor::make(std::filesystem::path db_path,
                                                 mpsc::Receiver<proto::Command> requests,
                                                 mpsc::Receiver<InternalCommand> internal,
                                                 mpsc::Sender<InternalCommand> internal_tx,
                                                 std::shared_ptr<const Options> options) {
  std::filesystem::path root = db_path.parent_path();
  auto folders = [options, root]() -> io::Result<StoreLock> {
    auto create = [](const std::filesystem::path& dir) -> io::Result<void> {
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) return std::unexpected(io::Error::from_errno(ec.value(), "create directory " + dir.string()));
      return {};
    };
    log::trace(kLog, "creating data directory: {}", options->path.data_dir.string());
    if (auto r = create(options->path.data_dir); !r) return std::unexpected(std::move(r.error()));
    log::trace(kLog, "creating temp directory: {}", options->path.temp_dir.string());
    if (auto r = create(options->path.temp_dir); !r) return std::unexpected(std::move(r.error()));
    log::trace(kLog, "creating parent directory for db file{}", root.string());
    if (auto r = create(root); !r) return std::unexpected(std::move(r.error()));
    return StoreLock::acquire(root);
  };
  auto locked = co_await spawn_blocking(std::move(folders));
  if (!locked) co_return std::unexpected(AnyError(std::move(locked.error())));

  auto paths = std::make_shared<const PathOptions>(options->path);
  auto [delete_handle, protect_handle] = delete_set::pair(paths);
  auto [meta_tx, meta_rx] = mpsc::channel<meta::Command>(100);
  auto pace = std::make_shared<meta::CommitPace>();
  meta::ActorSettings settings;
  settings.pace = pace;
  settings.db.durable = options->durable;
  auto opening =
      meta::Actor::make(db_path, std::move(meta_rx), std::move(delete_handle), options->batch, std::move(settings));
  auto meta_actor = co_await std::move(opening);
  if (!meta_actor) co_return std::unexpected(AnyError(std::move(meta_actor.error())));

  Executor ex = co_await asio::this_coro::executor;
  Actor actor;
  actor.meta_task_ = spawn(ex, meta::Actor::run(std::move(*meta_actor)));
  actor.ctx_ = std::make_shared<const TaskContext>(
      TaskContext{options, meta::Db(std::move(meta_tx)), std::move(internal_tx), std::move(protect_handle)});
  actor.requests_ = std::move(requests);
  actor.internal_ = std::move(internal);
  actor.tasks_.emplace(ex);
  actor.manager_.emplace(actor.ctx_, 1024, 32, 32);
  actor.lock_ = std::move(*locked);
  actor.commit_pace_ = std::move(pace);
  actor.lock_.set_abandoned_check([handles = actor.requests_.weak_sender()] { return !handles.upgrade(); });
  co_return actor;
}

asio::awaitable<void> Actor::run(Actor self) {
  auto loop = self.run_inner();
  co_await std::move(loop);
  auto stopping = self.stop();
  co_await std::move(stopping);
}

void Actor::log_task_result(const JoinResult<void>& r) {
  if (!r) log::error(kLog, "task failed: {}", r.error().message());
}

void Actor::answer_idle_waiters() {
  auto waiters = std::exchange(idle_waiters_, {});
  for (auto& w : waiters) static_cast<void>(w.send(std::monostate{}));
}

void Actor::start(EntityManager::Handover handover) {
  if (handover.worker_run) {
    NoSpan outside;
    tasks_->spawn(std::move(*handover.worker_run));
  }
  if (handover.deferred) {
    auto entered = handover.deferred->span.enter();
    tasks_->spawn(std::move(handover.deferred->work));
  }
}

asio::awaitable<void> Actor::run_inner() {
  for (;;) {
    auto tasks_branch = kivo::when(!tasks_->empty(), *tasks_);
    // What the store's own tasks report goes before new requests: a finished import is a step
    // from its commit, and all of it is bounded by the requests already taken.
    auto event = co_await kivo::select_biased(manager_->receiver(), internal_, tasks_branch, requests_);
    switch (event.index()) {
      case 0: {
        if (auto msg = std::get<0>(std::move(event))) {
          if (auto restart = manager_->handle(std::move(*msg))) {
            NoSpan outside;
            tasks_->spawn(std::move(*restart));
          }
        }
        break;
      }
      case 1: {
        // The loop's own task context keeps a sender, so this channel stays open while it runs.
        if (auto cmd = std::get<1>(std::move(event))) {
          auto handling = handle_fs_command(std::move(*cmd));
          co_await std::move(handling);
        }
        break;
      }
      case 2: {
        if (auto ended = std::get<2>(std::move(event))) log_task_result(*ended);
        if (tasks_->empty()) answer_idle_waiters();
        break;
      }
      case 3: {
        std::optional<proto::Command> cmd = std::get<3>(std::move(event));
        if (!cmd) co_return;  // every Store handle is gone
        auto handling = handle_command(std::move(*cmd));
        co_await std::move(handling);
        break;
      }
    }
  }
}

asio::awaitable<void> Actor::stop() {
  // A new open of this folder in this process may now wait for us instead of failing.
  lock_.mark_closing();
  // Every live worker finishes its jobs and persists. A full inbox gets the command from a task
  // of its own: a worker that is stopping idle does not read its inbox, so waiting here could
  // hang the store.
  for (auto& pending : manager_->shutdown_all()) tasks_->spawn(std::move(pending));
  manager_.reset();
  for (;;) {
    std::optional<JoinResult<void>> ended = co_await tasks_->join_next();
    if (!ended) break;
    log_task_result(*ended);
  }
  // Released in this order; waiters still queued see their reply channel closed.
  ctx_.reset();
  requests_ = {};
  internal_ = {};
  tasks_.reset();
  temp_tags_ = TempTags();
  idle_waiters_.clear();
  // With the task context gone, the metadata channel has no sender left: the metadata task
  // commits what it holds, closes the database and ends. Only then may the runtime go.
  auto meta_end = meta_task_.join();
  JoinResult<void> meta_result = co_await std::move(meta_end);
  log_task_result(meta_result);
  lock_.release();
  rt_.release();
}

template <class Req> asio::awaitable<void> Actor::route(proto::Msg<Req> msg) {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(msg.inner); }));
  meta::Db db = ctx_->db;
  if constexpr (std::is_same_v<Req, proto::ListRequest>) {
    auto snapshot = db.snapshot();
    auto tables = co_await std::move(snapshot);
    if (!tables) {
      fail_listing(msg.tx, std::move(tables.error()));
      co_return;
    }
    tasks_->spawn(meta::list_blobs(std::move(*tables), std::move(msg.tx)));
  } else if constexpr (std::is_same_v<Req, proto::BatchRequest>) {
    auto [id, scope] = temp_tags_.create_scope();
    tasks_->spawn(handle_batch(std::move(msg), id, std::move(scope), ctx_));
  } else if constexpr (std::is_same_v<Req, proto::BlobDeleteRequest>) {
    if (!msg.inner.force) skip_in_use(*manager_, msg.inner.hashes);
    meta::Command cmd = meta::ReadWriteCommand(
        meta::BlobDelete{std::move(msg.inner.hashes), msg.inner.force, reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::BlobStatusRequest>) {
    meta::Command cmd = meta::ReadOnlyCommand(meta::GetBlobStatus{msg.inner.hash, reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::ListTagsRequest>) {
    meta::Command cmd = meta::ReadOnlyCommand(meta::ListTags{msg.inner.hash_seq, msg.inner.raw, std::move(msg.inner.from),
                                                             std::move(msg.inner.to), reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::SetTagRequest>) {
    meta::Command cmd =
        meta::ReadWriteCommand(meta::SetTag{std::move(msg.inner.name), msg.inner.value, reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::DeleteTagsRequest>) {
    meta::Command cmd = meta::ReadWriteCommand(
        meta::DeleteTags{std::move(msg.inner.from), std::move(msg.inner.to), reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::RenameTagRequest>) {
    meta::Command cmd = meta::ReadWriteCommand(
        meta::RenameTag{std::move(msg.inner.from), std::move(msg.inner.to), reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::CreateTagRequest>) {
    meta::Command cmd = meta::ReadWriteCommand(meta::CreateTag{msg.inner.value, reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::SyncDbRequest>) {
    meta::Command cmd = meta::TopLevelCommand(meta::SyncDb{reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::ClearProtectedRequest>) {
    meta::Command cmd = meta::ReadOnlyCommand(meta::ClearProtected{reply_to(std::move(msg.tx))});
    auto send = db.send(std::move(cmd));
    static_cast<void>(co_await std::move(send));
  } else if constexpr (std::is_same_v<Req, proto::ShutdownRequest>) {
    tasks_->spawn(shutdown_store(manager_->senders(), std::move(msg), std::move(db)));
  } else if constexpr (std::is_same_v<Req, proto::ImportTreeRequest> || std::is_same_v<Req, proto::ExportTreeRequest> ||
                       std::is_same_v<Req, proto::ExportRangesRequest> || std::is_same_v<Req, proto::ObserveRequest> ||
                       std::is_same_v<Req, proto::ExportPathRequest>) {
    start(spawn_hash_command(*manager_, std::move(msg)));
  } else if constexpr (std::is_same_v<Req, proto::ImportBytesRequest>) {
    tasks_->spawn(import::import_bytes(std::move(msg), ctx_));
  } else if constexpr (std::is_same_v<Req, proto::ImportByteStreamRequest>) {
    tasks_->spawn(import::import_byte_stream(std::move(msg), ctx_));
  } else if constexpr (std::is_same_v<Req, proto::ImportPathRequest>) {
    auto import_span = log::info_span(kLog, "import_path", log::kv("path", msg.inner.path.string()));
    std::optional<io::Result<import::ImportEntry>> now;
    {
      auto entered = import_span.enter();
      now = import::import_small_file_now(msg.inner, msg.tx, *ctx_->options);
    }
    if (!now) {
      tasks_->spawn(import::import_path(std::move(msg), ctx_));
      co_return;
    }
    if (!*now) {
      // Failed after its first items (the requester has gone, say): a task sends the last item,
      // so that a full channel cannot stall the loop.
      proto::AddProgressItem failed = proto::add_progress::Failed{std::move(now->error())};
      tasks_->spawn(import::send_progress_task(std::move(msg.tx), std::move(failed)));
      co_return;
    }
    auto handling = finish_import(FinishImport{std::move(**now), std::move(msg.tx), std::move(msg.span)});
    co_await std::move(handling);
  } else if constexpr (std::is_same_v<Req, proto::ListTempTagsRequest>) {
    static_cast<void>(msg.tx.send(temp_tags_.list()));
  } else if constexpr (std::is_same_v<Req, proto::CreateTempTagRequest>) {
    // Undelivered, the tag comes back in the failed send and is dropped: no protection remains.
    static_cast<void>(msg.tx.send(temp_tags_.create(msg.inner.scope, msg.inner.value)));
  } else if constexpr (std::is_same_v<Req, proto::WaitIdleRequest>) {
    if (tasks_->empty()) static_cast<void>(msg.tx.send(std::monostate{}));
    else idle_waiters_.push_back(std::move(msg.tx));
  } else {
    static_assert(sizeof(Req) == 0, "a request kind without a route");
  }
}

asio::awaitable<void> Actor::handle_command(proto::Command cmd) {
  log::Span span = proto::parent_span(cmd);
  auto entered = span.enter();
  auto routing = std::visit([this](auto& msg) { return route(std::move(msg)); }, cmd);
  co_await std::move(routing);
}

asio::awaitable<void> Actor::handle_fs_command(InternalCommand cmd) {
  log::Span span = parent_span(cmd);
  auto entered = span.enter();
  log::trace(kLog, "{}", log::lazy([&] { return debug_string(cmd); }));
  if (auto* clear = std::get_if<ClearScope>(&cmd)) {
    temp_tags_.end_scope(clear->scope);
    co_return;
  }
  auto finishing = finish_import(std::get<FinishImport>(std::move(cmd)));
  co_await std::move(finishing);
}

asio::awaitable<void> Actor::finish_import(FinishImport finish) {
  auto completing = complete_import(std::move(finish));
  co_await std::move(completing);
  // When commits are cheap (a tmpfs, say), the metadata task commits what it was just given
  // before the loop reads the next files, so that commits and reads overlap. On a disk, where
  // each commit costs two flushes, the loop goes on and commits stay large.
  if (commit_pace_->faster_than(kOverlapCommitsBelow)) co_await yield_now();
}

asio::awaitable<void> Actor::complete_import(FinishImport finish) {
  HashAndFormat content{finish.entry.hash, finish.entry.format};
  if (content.hash == Hash::empty()) {
    // Nothing to store: the empty blob is always there. A task sends the answer, so a requester
    // that does not read its progress cannot stall the loop.
    proto::AddProgressItem done = proto::add_progress::Finished{TempTag::unscoped(content)};
    tasks_->spawn(import::send_progress_task(std::move(finish.tx), std::move(done)));
    co_return;
  }
  TempTag tag = temp_tags_.create(finish.entry.scope, content);
  if (!manager_->has_worker(content.hash) && import::completes_in_place(finish.entry)) {
    Executor ex = co_await asio::this_coro::executor;
    auto finishing = import::finish_import_in_place(*ctx_, std::move(finish), std::move(tag), std::move(ex));
    co_await std::move(finishing);
    co_return;
  }
  start(spawn_hash_command(*manager_, FinishImportJob{std::move(tag), std::move(finish)}));
}

}  // namespace kivo::blobs::store::fs
