#pragma once
// The blob operations of a hash's worker: loading the blob's state into its handle, writing a
// verified batch, its current size and bitfield, and persisting it when the worker stops. They
// decide when the metadata database is read and written for a blob.
//
// Every per-hash job (import, export, observation, completion) starts with `load`; the first job
// of a worker pays for the database lookup and opening files, later ones find the state loaded.
// File work runs on blocking threads under the handle's lock; the metadata task is awaited
// outside it.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/task_context.hpp"
#include "blobs/src/store/fs/tree_file/handle.hpp"
#include "blobs/src/store/fs/util/entity_manager.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::store::fs {

// The store's parameters of the worker manager: one worker per blob hash, sharing the store's
// task context, each with the blob's storage handle.
struct EmParams {
  using EntityId = Hash;
  using GlobalState = std::shared_ptr<const TaskContext>;
  using EntityState = TreeFileHandle;

  static std::string debug_id(const Hash& h) { return h.debug_string(); }
  // Saves the blob's state as the worker stops: logs "persist {} due to {}" and persists inside a
  // span "persist" with the short hash. Reports nothing.
  static asio::awaitable<void> on_shutdown(entity_manager::entity_actor::State<EmParams> state,
                                           entity_manager::ShutdownCause cause);
};

// A worker's context, as each of its jobs gets it.
using HashContext = entity_manager::entity_actor::State<EmParams>;
using EntityManager = entity_manager::main_actor::ActorState<EmParams>;

// The four files of a hash.
BlobPaths blob_paths(const PathOptions& paths, const Hash& hash);

// Brings the handle out of Initial: the empty blob is complete without asking; otherwise the
// database entry decides (none: Absent; partial: its files, turned complete when their bitfield
// says so; complete: its memory or files). Never fails: any failure leaves the blob Poisoned with
// its cause, and readers report it. Jobs that call it together share one load. A load abandoned
// half-way (its job cancelled) leaves the handle Initial for the next caller.
asio::awaitable<void> load(HashContext ctx);

// Writes a verified batch (runs of parents, then leaves) whose `bitfield` holds the size it
// claims and the chunks its leaves cover, and tells the database what it must learn (the first
// time a blob reaches its files or has its size validated, and its completion), waiting until
// that is committed so that data on disk is never unknown to the database after a crash.
// Failures: "write batch failed" of the cause's kind with the cause as source (the blob is then
// poisoned); "poisoned storage" with the original cause for a blob poisoned before; the
// metadata client's errors ("send update", ...).
asio::awaitable<io::Result<void>> write_batch(HashContext ctx, std::vector<tree::TreeContentItem> batch,
                                              Bitfield bitfield);

// The blob's size as far as known; "initial", "loading", "poisoned storage", or NotFound for an
// absent blob.
io::Result<uint64_t> current_size(const HashContext& ctx);
// The blob's bitfield, with the same errors.
io::Result<Bitfield> bitfield(const HashContext& ctx);

// Takes the state out of the handle (leaving it poisoned until the manager resets it), writes a
// partial blob's bitfield file after syncing its data files, and closes its files. A failure is
// logged at error level; the next load then rebuilds the bitfield.
asio::awaitable<void> persist(HashContext ctx);

}  // namespace kivo::blobs::store::fs
