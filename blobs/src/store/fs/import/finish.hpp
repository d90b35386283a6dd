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

}  // namespace kivo::blobs::store::fs::import
