#include "blobs/src/store/fs/meta/actor.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/error_format.hpp"
#include "blobs/src/store/fs/meta/overlap.hpp"
#include "blobs/src/util/log.hpp"

namespace kivo::blobs::store::fs::meta {

namespace {

// A blocking job as a task of the caller's strand, so that the caller can wait for it and for
// other things at once.
template <class F> asio::awaitable<std::invoke_result_t<F&>> on_blocking_thread(F job) {
  auto r = co_await spawn_blocking(std::move(job));
  co_return r;
}

// The value of a job started with `on_blocking_thread`; a job that threw throws here again, as if
// it had been awaited directly.
template <class T> T take(JoinResult<T> joined) {
  if (joined) return std::move(*joined);
  if (joined.error().exception()) std::rethrow_exception(joined.error().exception());
  throw std::runtime_error("metadata job " + joined.error().message());
}

bool contains(const std::vector<Hash>& hashes, const Hash& h) {
  return std::find(hashes.begin(), hashes.end(), h) != hashes.end();
}

}  // namespace

asio::awaitable<ActorResult<Actor>> Actor::make(std::filesystem::path path, mpsc::Receiver<Command> cmds,
                                                DeleteHandle delete_handle, BatchOptions options,
                                                ActorSettings settings) {
  // Jobs are named locals, never temporaries inside a co_await expression: g++ 12 destroys such
  // temporaries twice.
  std::shared_ptr<CommitPace> pace = settings.pace;
  auto job = [path = std::move(path), del = std::move(delete_handle), options,
              settings = std::move(settings)]() mutable {
    return Core::open(path, std::move(del), options, std::move(settings));
  };
  auto core = co_await spawn_blocking(std::move(job));
  if (!core) co_return std::unexpected(std::move(core.error()));
  Actor actor(std::move(*core), std::move(cmds));
  actor.pace_ = std::move(pace);
  co_return actor;
}

asio::awaitable<void> Actor::run(Actor actor) {
  auto r = co_await actor.run_inner();
  if (!r) blobs::log().error("metadata db actor stopped: {:#}", r.error());
}

asio::awaitable<std::optional<Command>> Actor::recv() {
  if (!backlog_.empty()) {
    Command cmd = std::move(backlog_.front());
    backlog_.pop_front();
    co_return cmd;
  }
  std::optional<Command> cmd = co_await cmds_.recv();
  co_return cmd;
}

std::optional<Command> Actor::try_recv() {
  if (!backlog_.empty()) {
    Command cmd = std::move(backlog_.front());
    backlog_.pop_front();
    return cmd;
  }
  auto r = cmds_.try_recv();
  if (!r) return std::nullopt;
  return std::move(*r);
}

asio::awaitable<ActorResult<void>> Actor::run_inner() {
  // The database closes on every way out, the error paths included.
  struct Close {
    std::shared_ptr<Core> core;
    ~Close() {
      if (core) core->close();
    }
  } close{core_};
  for (;;) {
    ++counter_;
    std::optional<Command> cmd = co_await recv();
    if (!cmd) co_return ActorResult<void>();
    if (auto* top = std::get_if<TopLevelCommand>(&*cmd)) {
      TxnNum op{TxnNum::Kind::TopLevel, counter_};
      if (auto* shutdown = std::get_if<Shutdown>(top)) {
        blobs::log().trace("tx{{op={}}}: Shutdown", op.debug_string());
        auto job = [core = core_] { core->close(); };
        co_await spawn_blocking(std::move(job));
        shutdown->tx.send(std::monostate());
        co_return ActorResult<void>();
      }
      auto job = [core = core_, op, top = std::move(*top)]() mutable { return core->handle_toplevel(op, top); };
      auto r = co_await spawn_blocking(std::move(job));
      if (!r) co_return r;
    } else if (auto* readonly = std::get_if<ReadOnlyCommand>(&*cmd)) {
      TxnNum op{TxnNum::Kind::Read, counter_};
      auto r = co_await read_batch(op, std::move(*readonly));
      if (!r) co_return r;
    } else {
      TxnNum op{TxnNum::Kind::Write, counter_};
      NonTopLevelCommand first(std::move(std::get<ReadWriteCommand>(*cmd)));
      auto r = co_await write_batch(op, std::move(first));
      if (!r) co_return r;
    }
  }
}

asio::awaitable<ActorResult<void>> Actor::read_batch(TxnNum op, ReadOnlyCommand first) {
  const BatchOptions& options = core_->options();
  const auto batch_end = std::chrono::steady_clock::now() + options.max_batch_time;
  std::vector<ReadOnlyCommand> chunk;
  chunk.push_back(std::move(first));
  uint64_t handled = 0;
  // The batch's one read transaction, begun by its first chunk and shared with the blocking jobs.
  auto snapshot = std::make_shared<std::optional<ReadOnlyTables>>();
  for (;;) {
    // Take what is waiting, up to the limit, then handle it in the batch's read transaction.
    bool other_class = false;
    while (handled + chunk.size() < options.max_read_commands) {
      std::optional<Command> next = try_recv();
      if (!next) break;
      if (auto* ro = std::get_if<ReadOnlyCommand>(&*next)) {
        chunk.push_back(std::move(*ro));
      } else {
        push_front(std::move(*next));
        other_class = true;
        break;
      }
    }
    handled += chunk.size();
    auto job = [core = core_, op, chunk = std::move(chunk), snapshot]() mutable {
      return core->run_read_chunk(op, chunk, *snapshot);
    };
    auto r = co_await spawn_blocking(std::move(job));
    if (!r) co_return r;
    chunk.clear();
    if (other_class || handled >= options.max_read_commands) co_return ActorResult<void>();
    // Nothing is waiting: wait for the next command, which joins the batch if it is read-only
    // and comes before the batch's time is up. No timer is armed for the wait (arming and
    // cancelling one costs a wake-up of the reactor per batch, a fifth of the cost of a small
    // file's import): an idle task keeps its read transaction until the next command, and as
    // every write ends the batch first, no writer is kept waiting by it.
    if (!backlog_.empty()) co_return ActorResult<void>();
    std::optional<Command> cmd = co_await cmds_.recv();
    if (!cmd) co_return ActorResult<void>();
    if (std::chrono::steady_clock::now() >= batch_end) {
      push_front(std::move(*cmd));
      co_return ActorResult<void>();
    }
    if (auto* ro = std::get_if<ReadOnlyCommand>(&*cmd)) {
      chunk.push_back(std::move(*ro));
    } else {
      push_front(std::move(*cmd));
      co_return ActorResult<void>();
    }
  }
}

asio::awaitable<ActorResult<void>> Actor::write_batch(TxnNum op, NonTopLevelCommand first) {
  const BatchOptions& options = core_->options();
  auto deadline = std::chrono::steady_clock::now() + options.max_batch_time;
  std::vector<NonTopLevelCommand> cmds;
  cmds.push_back(std::move(first));
  while (cmds.size() < options.max_write_commands) {
    std::optional<Command> next = try_recv();
    if (!next) break;
    if (auto* top = std::get_if<TopLevelCommand>(&*next)) {
      (void)top;
      push_front(std::move(*next));
      break;
    }
    if (auto* ro = std::get_if<ReadOnlyCommand>(&*next)) cmds.push_back(NonTopLevelCommand(std::move(*ro)));
    else cmds.push_back(NonTopLevelCommand(std::move(std::get<ReadWriteCommand>(*next))));
  }
  // Entries written by the batch, then by the commands queued behind it: a read of any of them
  // waits for its turn.
  std::vector<Hash> written;
  for (const auto& c : cmds) add_written_entries(c, written);
  // A top-level command waits for the commit, and every command behind it waits with it.
  bool held_back = false;
  for (const auto& c : backlog_) {
    if (const auto* rw = std::get_if<ReadWriteCommand>(&c)) add_written_entries(*rw, written);
    if (std::holds_alternative<TopLevelCommand>(c)) held_back = true;
  }

  Executor ex = co_await asio::this_coro::executor;
  auto job = [core = core_, op, cmds = std::move(cmds), deadline]() mutable {
    return core->run_write_batch(op, std::move(cmds), deadline);
  };
  const auto commit_start = std::chrono::steady_clock::now();
  auto committing = on_blocking_thread(std::move(job));
  JoinHandle<ActorResult<std::vector<NonTopLevelCommand>>> commit = spawn_local(ex, std::move(committing));

  // While the batch commits (an fdatasync or two on a disk), commands keep arriving: reads that
  // need nothing before them run beside it, one read transaction at a time, and the rest queue
  // up for the next batch. A caller's reply is never sent before the commit that holds its write.
  std::optional<JoinResult<ActorResult<std::vector<NonTopLevelCommand>>>> committed;
  JoinHandle<ActorResult<void>> reading;
  bool read_running = false;
  std::vector<ReadOnlyCommand> waiting;  // reads for the next read transaction beside the commit
  std::optional<ActorError> read_failed;
  bool channel_open = true;
  for (;;) {
    if (!read_running && !waiting.empty() && !committed && !read_failed) {
      TxnNum read_op{TxnNum::Kind::Read, ++counter_};
      auto read_job = [core = core_, read_op, chunk = std::exchange(waiting, {})]() mutable {
        std::optional<ReadOnlyTables> snapshot;
        return core->run_read_chunk(read_op, chunk, snapshot);
      };
      auto read = on_blocking_thread(std::move(read_job));
      reading = spawn_local(ex, std::move(read));
      read_running = true;
    }
    if (committed && !read_running) break;
    // Taking commands stops at a bound, so that a flood of writes still meets the channel's limit.
    bool receive = channel_open && !committed && !read_failed && !held_back &&
                   backlog_.size() + waiting.size() < options.max_write_commands;
    auto commit_branch = kivo::when(!committed, commit);
    auto read_branch = kivo::when(read_running, reading);
    auto cmd_branch = kivo::when(receive, cmds_);
    auto event = co_await select_biased(commit_branch, read_branch, cmd_branch);
    if (event.index() == 0) {
      committed.emplace(std::get<0>(std::move(event)));
      if (pace_) pace_->record(std::chrono::steady_clock::now() - commit_start);
    } else if (event.index() == 1) {
      read_running = false;
      ActorResult<void> read = take(std::get<1>(std::move(event)));
      if (!read) read_failed = std::move(read.error());
    } else {
      std::optional<Command> cmd = std::get<2>(std::move(event));
      if (!cmd) {
        channel_open = false;
        continue;
      }
      std::optional<Hash> entry = single_entry_read(*cmd);
      if (entry && !contains(written, *entry)) {
        waiting.push_back(std::move(std::get<ReadOnlyCommand>(*cmd)));
        continue;
      }
      if (const auto* rw = std::get_if<ReadWriteCommand>(&*cmd)) add_written_entries(*rw, written);
      if (std::holds_alternative<TopLevelCommand>(*cmd)) held_back = true;
      backlog_.push_back(std::move(*cmd));
    }
  }
  auto left = take(std::move(*committed));
  if (!left) co_return std::unexpected(std::move(left.error()));
  // Reads not yet started go first: nothing queued before them touches their entries.
  for (auto it = waiting.rbegin(); it != waiting.rend(); ++it) push_front(Command(std::move(*it)));
  // Commands past the time limit go first into the next batch, in their order.
  for (auto it = left->rbegin(); it != left->rend(); ++it)
    std::visit([&](auto& c) { push_front(Command(std::move(c))); }, *it);
  if (read_failed) co_return std::unexpected(std::move(*read_failed));
  co_return ActorResult<void>();
}

}  // namespace kivo::blobs::store::fs::meta
