#pragma once
// Per-hash commands: the six kinds of store request that belong to one blob (observe, export and
// import of its verified stream, export to a path, export of byte ranges, and the completion of
// an import). Each is handed to the worker of its hash as a one-shot job; the worker runs the
// blob operation, which answers the requester itself. A job the worker cannot take is answered
// with an error instead: kind ResourceBusy ("resource busy") when its inbox is full, "entity is
// dead" when it is closed; an observation is simply ended.
//
// Each operation runs inside an info-level span named after it ("import_tree", "observe", ...)
// with the field `hash` (the short hash), nested in the requester's span.
#include <boost/asio/awaitable.hpp>

#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/entity_api.hpp"
#include "blobs/src/store/fs/internal_command.hpp"
#include "blobs/src/util/temp_tag.hpp"

namespace kivo::blobs::store::fs {

namespace proto = api::proto;

// The completion of an import: its temporary tag and the finished import.
struct FinishImportJob {
  TempTag tag;
  FinishImport msg;
};

// Hands a per-hash request to its hash's worker (from the command loop, inside the request's
// span). Returns what the loop must start: a worker taken for the hash, and the answer to a
// refused job, which may wait for room in the requester's channel and so never runs in the loop.
// The completion of an import waits for room in a full inbox instead of being refused.
EntityManager::Handover spawn_hash_command(EntityManager& manager, proto::Msg<proto::ObserveRequest> msg);
EntityManager::Handover spawn_hash_command(EntityManager& manager, proto::Msg<proto::ExportTreeRequest> msg);
EntityManager::Handover spawn_hash_command(EntityManager& manager, proto::Msg<proto::ImportTreeRequest> msg);
EntityManager::Handover spawn_hash_command(EntityManager& manager, proto::Msg<proto::ExportPathRequest> msg);
EntityManager::Handover spawn_hash_command(EntityManager& manager, proto::Msg<proto::ExportRangesRequest> msg);
EntityManager::Handover spawn_hash_command(EntityManager& manager, FinishImportJob job);

// The blob operations (run on the hash's worker).

// Stores the verified items of the update stream, batch by batch (a run of parents, then the
// leaves after them), and replies once the stream has ended: success, or the first failure
// ("invalid size" (InvalidData) for a leaf holding the last chunk that does not end at the
// request's size; a write failure). Batches written before a failure stay written.
asio::awaitable<void> import_tree(HashContext ctx, proto::Msg<proto::ImportTreeRequest> msg);

// Sends the blob's bitfield now and again after every published change of its state, until the
// observer closes its stream. A poisoned blob reads as absent (size 0, no chunks).
asio::awaitable<void> observe(HashContext ctx, proto::Msg<proto::ObserveRequest> msg);

}  // namespace kivo::blobs::store::fs
