#include "blobs/src/store/fs/meta/core.hpp"

#include <cassert>

#include "blobs/src/util/log.hpp"

namespace kivo::blobs::store::fs::meta {

namespace {

void log_command_failure(TxnNum op, const ActorError& e) {
  blobs::log().error("tx{{op={}}}: command failed: {}", op.debug_string(), e.report());
}

}  // namespace

db::Database& DbWrapper::get() {
  assert(db_ && "database not open");
  return *db_;
}

void DbWrapper::release() {
  if (!db_) return;
  auto& log = blobs::log();
  log.debug("closing database");
  db_.reset();
  log.debug("database closed");
}

ActorResult<std::shared_ptr<Core>> Core::open(const std::filesystem::path& path, DeleteHandle delete_handle,
                                              BatchOptions options, ActorSettings settings) {
  blobs::log().debug("creating or opening meta database at {}", path.string());
  auto db = db::Database::open(path, settings.db);
  if (!db) return std::unexpected(ActorError::from_db(db.error()));
  DbWrapper wrapper(std::move(*db));
  {
    auto txn = wrapper.get().begin_write();
    if (!txn) return std::unexpected(ActorError::from_db(txn.error()));
    // Begun and released without a commit: it holds nothing.
    FileTransaction files = delete_handle.begin_write();
    auto tables = Tables::make(*txn);
    if (!tables) return std::unexpected(ActorError(ActorErrorKind::Table, AnyError(tables.error())));
    if (auto r = txn->commit(); !r) return std::unexpected(ActorError::from_db(r.error()));
  }
  return std::shared_ptr<Core>(new Core(std::move(wrapper), std::move(delete_handle), options, std::move(settings)));
}

ActorResult<void> Core::run_read_chunk(TxnNum op, std::vector<ReadOnlyCommand>& cmds,
                                       std::optional<ReadOnlyTables>& snapshot) {
  auto fail_all = [&](const ActorError& e, size_t from) {
    for (size_t i = from; i < cmds.size(); ++i) fail(cmds[i], e);
  };
  if (!snapshot) {
    auto txn = db_.get().begin_read();
    if (!txn) {
      ActorError e = ActorError::from_db(txn.error());
      fail_all(e, 0);
      if (e.is_fatal()) return std::unexpected(e);
      log_command_failure(op, e);
      return {};
    }
    auto made = ReadOnlyTables::make(*txn);
    if (!made) {
      ActorError e(ActorErrorKind::Table, AnyError(made.error()));
      fail_all(e, 0);
      if (e.is_fatal()) return std::unexpected(e);
      log_command_failure(op, e);
      return {};
    }
    snapshot = std::move(*made);
  }
  ReadOnlyTables* tables = &*snapshot;
  for (size_t i = 0; i < cmds.size(); ++i) {
    auto answer = handle_readonly(*tables, protected_, cmds[i], op);
    if (answer) {
      (*answer)(nullptr);
      continue;
    }
    fail(cmds[i], answer.error());
    if (answer.error().is_fatal()) {
      fail_all(answer.error(), i + 1);
      return std::unexpected(answer.error());
    }
    log_command_failure(op, answer.error());
  }
  return {};
}

ActorResult<std::vector<NonTopLevelCommand>> Core::run_write_batch(TxnNum op, std::vector<NonTopLevelCommand> cmds,
                                                                   Deadline deadline) {
  std::vector<NonTopLevelCommand> leftovers;
  // Commands answered with their own error; they are skipped when the batch starts over.
  std::vector<bool> failed(cmds.size(), false);
  auto fail_rest = [&](const ActorError& e) {
    for (size_t i = 0; i < cmds.size(); ++i)
      if (!failed[i]) fail(cmds[i], e);
  };
  // A failure of the batch as a whole: every command not yet answered gets it.
  auto batch_failed = [&](const ActorError& e) -> ActorResult<std::vector<NonTopLevelCommand>> {
    fail_rest(e);
    if (e.is_fatal()) return std::unexpected(e);
    log_command_failure(op, e);
    return std::move(leftovers);
  };
  bool deadline_checked = false;
  for (;;) {
    auto txn = db_.get().begin_write();
    if (!txn) return batch_failed(ActorError::from_db(txn.error()));
    std::vector<Answer> answers;
    std::vector<FileDeletions> deletions;
    bool start_over = false;
    {
      auto tables = Tables::make(*txn);
      if (!tables) return batch_failed(ActorError(ActorErrorKind::Table, AnyError(tables.error())));
      for (size_t i = 0; i < cmds.size(); ++i) {
        if (failed[i]) continue;
        // The time limit is looked at on the first run only; a run that starts over handles the
        // same commands.
        if (!deadline_checked && i > 0 && std::chrono::steady_clock::now() >= deadline) {
          for (size_t j = i; j < cmds.size(); ++j) leftovers.push_back(std::move(cmds[j]));
          cmds.resize(i);
          failed.resize(i);
          break;
        }
        FileDeletions staged;
        tables->file_transaction = &staged;
        ActorResult<Answer> answer = std::visit(
            [&](auto& cmd) -> ActorResult<Answer> {
              if constexpr (std::is_same_v<std::decay_t<decltype(cmd)>, ReadOnlyCommand>)
                return handle_readonly(*tables, protected_, cmd, op);
              else
                return handle_readwrite(*tables, protected_, cmd, op, settings_.now);
            },
            cmds[i]);
        tables->file_transaction = nullptr;
        if (answer) {
          answers.push_back(std::move(*answer));
          deletions.push_back(std::move(staged));
          continue;
        }
        const ActorError& e = answer.error();
        if (e.is_fatal()) {
          answers.clear();
          return batch_failed(e);
        }
        failed[i] = true;
        fail(cmds[i], e);
        log_command_failure(op, e);
        // A contradiction is found before anything is written; anything else may have left
        // half a command behind.
        if (e.kind() != ActorErrorKind::Inconsistent) {
          start_over = true;
          break;
        }
      }
      deadline_checked = true;
    }
    if (start_over) {
      answers.clear();
      continue;  // `txn` is dropped: nothing of this run is kept
    }
    // Begun only now: the deletions wait for the commit, and a run that started over has queued
    // nothing.
    FileTransaction files = delete_.begin_write();
    for (auto& staged : deletions)
      for (auto& [hash, parts] : staged.pending) files.del(hash, parts);
    if (auto r = txn->commit(); !r) {
      // Nothing of the batch was stored: its deletions are dropped with `files` and every caller
      // learns that its command was lost.
      ActorError e = ActorError::from_db(r.error());
      log_command_failure(op, e);
      for (auto& a : answers) a(&e);
      if (e.is_fatal()) return std::unexpected(e);
      return leftovers;
    }
    files.commit();
    for (auto& a : answers) a(nullptr);
    return leftovers;
  }
}

ActorResult<void> Core::handle_toplevel(TxnNum op, TopLevelCommand& cmd) {
  if (blobs::log().should_log(spdlog::level::trace))
    blobs::log().trace("tx{{op={}}}: {}", op.debug_string(), debug_string(cmd));
  if (auto* sync = std::get_if<SyncDb>(&cmd)) {
    // Every write batch has committed before a top-level command is looked at.
    sync->tx.send(io::Result<void>());
    return {};
  }
  if (auto* snap = std::get_if<Snapshot>(&cmd)) {
    auto txn = db_.get().begin_read();
    if (!txn) {
      ActorError e = ActorError::from_db(txn.error());
      snap->tx.send(std::unexpected(e));
      if (e.is_fatal()) return std::unexpected(e);
      return {};
    }
    auto tables = ReadOnlyTables::make(*txn);
    if (!tables) {
      ActorError e(ActorErrorKind::Table, AnyError(tables.error()));
      snap->tx.send(std::unexpected(e));
      if (e.is_fatal()) return std::unexpected(e);
      return {};
    }
    snap->tx.send(std::move(*tables));
    return {};
  }
  assert(false && "Shutdown is handled by the task");
  return {};
}

}  // namespace kivo::blobs::store::fs::meta
