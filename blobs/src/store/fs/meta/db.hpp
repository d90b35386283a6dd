#pragma once
// `Db`: the client of the metadata task. Each operation puts one command on the metadata channel
// (waiting while it is full) and, where the command has an answer, waits for it. Any task may use
// it at any time; commands of one task reach the metadata task in the order they were sent.
//
// Every failure is an I/O error of kind Other:
//   the task has ended (the channel is closed)  "send get", "send update", "send snapshot",
//                                                or "actor down" for `send`
//   the task dropped the command unanswered     "receive get", "receive update", "receive snapshot"
//   the command itself failed                   an error whose text and source are its ActorError
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "blobs/src/store/fs/meta/proto.hpp"

namespace kivo::blobs::store::fs::meta {

class Db {
public:
  explicit Db(mpsc::Sender<Command> tx) : tx_(std::move(tx)) {}

  // The state of `hash` with its inline bytes; none when the store does not know the hash.
  asio::awaitable<io::Result<std::optional<State>>> get(Hash hash);
  // Replaces the stored state; returns once it is committed.
  asio::awaitable<io::Result<void>> set(Hash hash, State state);
  // Merges `state` into the stored one; returns once it is committed.
  asio::awaitable<io::Result<void>> update_await(Hash hash, State state);
  // The same without waiting for the outcome: returns once the command is queued.
  asio::awaitable<io::Result<void>> update(Hash hash, State state);
  // A consistent read snapshot of the tables, to be held as long as the caller needs it.
  asio::awaitable<io::Result<ReadOnlyTables>> snapshot();
  // Queues any command; its answer goes wherever the command's reply points.
  asio::awaitable<io::Result<void>> send(Command cmd);

  const mpsc::Sender<Command>& sender() const { return tx_; }

private:
  mpsc::Sender<Command> tx_;
};

}  // namespace kivo::blobs::store::fs::meta
