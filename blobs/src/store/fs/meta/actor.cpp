#include "blobs/src/store/fs/meta/actor.hpp"

#include "base/async/select.hpp"
#include "base/async/sleep.hpp"
#include "base/async/task.hpp"
#include "base/error_format.hpp"
#include "blobs/src/util/log.hpp"

namespace kivo::blobs::store::fs::meta {

asio::awaitable<ActorResult<Actor>> Actor::make(std::filesystem::path path, mpsc::Receiver<Command> cmds,
                                                DeleteHandle delete_handle, BatchOptions options,
                                                ActorSettings settings) {
  // Jobs are named locals, never temporaries inside a co_await expression: g++ 12 destroys such
  // temporaries twice.
  auto job = [path = std::move(path), del = std::move(delete_handle), options,
              settings = std::move(settings)]() mutable {
    return Core::open(path, std::move(del), options, std::move(settings));
  };
  auto core = co_await spawn_blocking(std::move(job));
  if (!core) co_return std::unexpected(std::move(core.error()));
  co_return Actor(std::move(*core), std::move(cmds));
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
  uint64_t counter = 0;
  // The database closes on every way out, the error paths included.
  struct Close {
    std::shared_ptr<Core> core;
    ~Close() {
      if (core) core->close();
    }
  } close{core_};
  for (;;) {
    ++counter;
    std::optional<Command> cmd = co_await recv();
    if (!cmd) co_return ActorResult<void>();
    if (auto* top = std::get_if<TopLevelCommand>(&*cmd)) {
      TxnNum op{TxnNum::Kind::TopLevel, counter};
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
      TxnNum op{TxnNum::Kind::Read, counter};
      auto r = co_await read_batch(op, std::move(*readonly));
      if (!r) co_return r;
    } else {
      TxnNum op{TxnNum::Kind::Write, counter};
      NonTopLevelCommand first(std::move(std::get<ReadWriteCommand>(*cmd)));
      auto r = co_await write_batch(op, std::move(first));
      if (!r) co_return r;
    }
  }
}

asio::awaitable<ActorResult<void>> Actor::read_batch(TxnNum op, ReadOnlyCommand first) {
  const BatchOptions& options = core_->options();
  Sleep batch_end(options.max_batch_time);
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
    // Nothing is waiting: wait for more read-only commands until the batch's time is up. Once it
    // is, a command ready at the same moment may still be taken; which one is looked at first is
    // chosen at random.
    if (!backlog_.empty()) co_return ActorResult<void>();
    auto next = co_await select(batch_end, cmds_);
    if (next.index() == 0) co_return ActorResult<void>();
    std::optional<Command> cmd = std::get<1>(std::move(next));
    if (!cmd) co_return ActorResult<void>();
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
  auto job = [core = core_, op, cmds = std::move(cmds), deadline]() mutable {
    return core->run_write_batch(op, std::move(cmds), deadline);
  };
  auto left = co_await spawn_blocking(std::move(job));
  if (!left) co_return std::unexpected(std::move(left.error()));
  // Commands past the time limit go first into the next batch, in their order.
  for (auto it = left->rbegin(); it != left->rend(); ++it)
    std::visit([&](auto& c) { push_front(Command(std::move(c))); }, *it);
  co_return ActorResult<void>();
}

}  // namespace kivo::blobs::store::fs::meta
