#pragma once
// `Actor`: the metadata task, sole owner of the store's metadata database. Other tasks reach the
// database only through commands on the metadata channel (`Db` is the client side).
//
// Batching: consecutive read-only commands share a read batch (up to `max_read_commands`; a
// command that arrives once `max_batch_time` has passed since the batch began starts the next
// batch); consecutive read-write commands, with read-only ones mixed in, share one write
// transaction committed once (up to `max_write_commands`). A write batch takes the commands that are waiting and commits as
// soon as none is left, rather than waiting for more: its callers are answered only after the
// commit, so lingering would delay every answer. A top-level command, or a command of the other
// class at the head of the channel, ends the batch. Transactions are numbered from 1 in the order
// they are begun ("r1", "w2", "t3"). How long each commit took goes to the settings' `CommitPace`,
// by which the command loop decides whether to let commits overlap its reading of files.
//
// While a write batch commits, the task goes on taking commands: a `Get` or `GetBlobStatus` of an
// entry that neither the committing batch nor any command queued before it writes runs at once in
// a read transaction of its own; everything else queues for the next batch, which thereby groups
// what arrived during the commit. A top-level command waits for the commit, and so does
// everything behind it.
//
// The database work of each batch runs in one call on a blocking thread; no transaction is held
// across a suspension of this task.
#include <deque>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "blobs/src/store/fs/meta/core.hpp"
#include "blobs/src/store/fs/meta/proto.hpp"

namespace kivo::blobs::store::fs::meta {

class Actor {
public:
  // Creates or opens the database at `path` with its four tables (`Core::open`), on a blocking
  // thread. Fails with the `ActorError` of the step that failed; nothing keeps running then.
  static asio::awaitable<ActorResult<Actor>> make(std::filesystem::path path, mpsc::Receiver<Command> cmds,
                                                  DeleteHandle delete_handle, BatchOptions options,
                                                  ActorSettings settings = {});

  // The task's body: handles commands until every sender is gone, a Shutdown arrives (the
  // database is closed before its answer), or the database becomes unusable (logged at error
  // level as "metadata db actor stopped: {:#}"). Commands still queued at the end are dropped:
  // their callers see their reply channels closed.
  static asio::awaitable<void> run(Actor actor);
  asio::awaitable<ActorResult<void>> run_inner();

  Actor(Actor&&) noexcept = default;
  Actor& operator=(Actor&&) noexcept = default;

private:
  Actor(std::shared_ptr<Core> core, mpsc::Receiver<Command> cmds) : core_(std::move(core)), cmds_(std::move(cmds)) {}

  // The next command: one handed back first, else from the channel; none once it has ended.
  asio::awaitable<std::optional<Command>> recv();
  // A waiting command without waiting; none when the channel is momentarily empty.
  std::optional<Command> try_recv();
  void push_front(Command cmd) { backlog_.push_front(std::move(cmd)); }

  asio::awaitable<ActorResult<void>> read_batch(TxnNum op, ReadOnlyCommand first);
  asio::awaitable<ActorResult<void>> write_batch(TxnNum op, NonTopLevelCommand first);

  std::shared_ptr<Core> core_;
  mpsc::Receiver<Command> cmds_;
  // Commands taken from the channel but not yet handled, in order: a command of another class
  // that ended a batch, or commands a write batch handed back at its time limit.
  std::deque<Command> backlog_;
  // The number of the last transaction begun.
  uint64_t counter_ = 0;
  // Told how long each write batch took to commit.
  std::shared_ptr<CommitPace> pace_;
};

}  // namespace kivo::blobs::store::fs::meta
