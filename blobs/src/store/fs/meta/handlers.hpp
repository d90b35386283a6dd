#pragma once
// The handlers of the metadata commands, each run inside the transaction of its batch. A handler
// either succeeds and returns the `Answer` it owes its caller, or returns the error and leaves the
// command's reply untouched (the caller of the handler answers it with `fail`).
#include <chrono>
#include <functional>
#include <unordered_set>

#include "blobs/src/store/fs/meta/proto.hpp"
#include "blobs/src/store/fs/meta/tables.hpp"

namespace kivo::blobs::store::fs::meta {

// Sends a handled command's answer: with null once its batch has committed (a read batch: at
// once), with the failure when the batch could not commit. Called at most once, while the command
// it was made from is still alive (it refers to the command's reply); dropping it unsent leaves
// the command's reply untouched.
using Answer = std::move_only_function<void(const ActorError* batch_failure)>;

// Hashes that a non-forced blob deletion skips: every hash a Set or Update named since the last
// ClearProtected. In memory only.
using Protected = std::unordered_set<Hash>;

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The state with its inline bytes split off, as the tables store it.
struct SplitState {
  StoredState stored;
  std::optional<Bytes> data;
  std::optional<Bytes> outboard;
};
SplitState split(const State& state);
// The stored state with the inline bytes put back in.
State with_inline(const StoredState& stored, std::optional<Bytes> data, std::optional<Bytes> outboard);

// Read-only commands, the same over the tables of a read and of a write transaction.
template <class T>
ActorResult<Answer> handle_readonly(T& tables, Protected& protected_hashes, ReadOnlyCommand& cmd, TxnNum op);
// Read-write commands, in a write transaction.
ActorResult<Answer> handle_readwrite(Tables& tables, Protected& protected_hashes, ReadWriteCommand& cmd, TxnNum op,
                                     const Clock& now);

// The single handlers, also used directly by tests.
template <class T> GetResult handle_get(T& tables, const Hash& hash);
template <class T> ActorResult<BlobStatus> handle_get_blob_status(T& tables, const Hash& hash);
ActorResult<void> handle_set(Tables& tables, Protected& protected_hashes, const Hash& hash, const State& state);
ActorResult<void> handle_update(Tables& tables, Protected& protected_hashes, const Hash& hash, const State& state);

}  // namespace kivo::blobs::store::fs::meta
