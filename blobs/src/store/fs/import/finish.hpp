#pragma once
// The completion of an import, on the worker of the entry's hash: the import's temporary files
// are made durable and moved to their owned places in the data folder, the blob's handle becomes
// complete, the complete entry is committed to the metadata database, and the requester gets its
// last progress item (`Finished` with the temporary tag, or `Failed`).
//
// Durability: a data or outboard file the store owns is synced before it is renamed into place,
// and the data folder after the renames, all before the entry is recorded complete, so that a
// power loss never leaves a complete entry over a file with holes. Memory data goes into the
// database and a referenced user file is not ours to sync.
//
// A failed rename fails the completion, unless the blob is already complete: then its current
// files serve and the import's copies are removed. A refused or failed completion leaves the
// import's temporary files in the temporary folder.
#include <boost/asio/awaitable.hpp>

#include "base/async/executor.hpp"
#include "base/error.hpp"
#include "blobs/src/store/fs/entity_api.hpp"
#include "blobs/src/store/fs/import/entry.hpp"
#include "blobs/src/store/fs/internal_command.hpp"
#include "blobs/src/util/temp_tag.hpp"

namespace kivo::blobs::store::fs::import {

namespace asio = boost::asio;

// The completion proper; the answer is left to the caller. Fails with a rename, sync or open
// error (the handle and database unchanged), a location the database cannot store
// (InvalidInput for a path that is not UTF-8), or the metadata client's errors ("send update",
// "receive update", ...; the handle is complete by then).
asio::awaitable<io::Result<void>> finish_import_impl(HashContext ctx, ImportEntry entry);

// The per-hash job: loads the blob's state, completes the import, and answers on the message's
// progress sender (a requester that has gone away is ignored; the tag is then released).
asio::awaitable<void> finish_import(HashContext ctx, FinishImport msg, TempTag tag);

// The entry's data stays where it is (in memory, or the user's own file in reference mode) and
// its outboard is in memory: completing it moves, syncs and opens no file.
bool completes_in_place(const ImportEntry& entry);

// Completes such an import of a hash that has no worker, from the command loop: no blob state
// in memory can then go stale, so recording the complete entry is the whole completion, and the
// hops to a worker and its state load are saved (small files are imported by the thousand). The
// answer is the per-hash job's: `Finished` with `tag` once the entry is committed, else `Failed`
// with the metadata client's error. Waits only for room on the metadata channel; the answer is
// sent by the metadata task's commit, through a task of `ex` when the requester's channel is
// full.
asio::awaitable<void> finish_import_in_place(const TaskContext& task, FinishImport msg, TempTag tag, Executor ex);

}  // namespace kivo::blobs::store::fs::import
