#pragma once
// Export of one complete blob to a file at an absolute path, on the worker of the blob's hash.
// The blob's database entry decides the source: inline bytes are written from memory; a file is
// cloned or copied (mode Copy, and external data in mode TryReference, which then records the
// target as a further location, 8 at most); the store's own data file is moved to the target in
// mode TryReference (copied across file systems), which becomes the blob's only location.
//
// Items: `TotalSize` first unless the export fails before, `Copying` offers (offset at which each
// 1 MiB piece began) for a chunked copy, then `Finished` or `Failed`.
//
// Safety: a target that is the same file (device and inode) as a location of the blob's data is
// refused before anything is written, since truncating it would destroy the source. When the
// database update after moving the store's own file fails, the file is moved back.
#include <filesystem>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/entity_api.hpp"
#include "blobs/src/store/fs/util/reflink_copy.hpp"

namespace kivo::blobs::store::fs {

// Records the moved blob's new location (in the store: `Db::set`); runs once.
using RecordMove = std::function<asio::awaitable<io::Result<void>>()>;

// Gives the store's own data file `owned` to `target` (mode TryReference): a rename, or across
// file systems a clone or copy of `size` bytes (`owned` then stays), then `record`. When `record`
// fails after a rename, the file is moved back to `owned`, so the database, which still names
// it, stays right. Returns the rename, copy or record error.
asio::awaitable<io::Result<void>> move_and_record(std::filesystem::path owned, std::filesystem::path target,
                                                  uint64_t size, CopyProgress progress, RecordMove record);

// The export proper. Errors: "path is not absolute" (InvalidInput, nothing created); the folder
// creation error (the target's missing parent folders are made first); "no entry found"
// (NotFound); "cannot export partial entry" (InvalidInput); "no external data path" (NotFound);
// "target is a location of the blob's data" (InvalidInput); the copy, rename, write and metadata
// errors; BrokenPipe when the requester has gone away. A partly written target stays.
asio::awaitable<io::Result<void>> export_path_impl(HashContext ctx, const api::proto::ExportPathRequest& req,
                                                   mpsc::Sender<api::proto::ExportProgressItem>& tx);

// The per-hash job: loads the blob's state, exports, and sends `Failed` when the export failed.
asio::awaitable<void> export_path(HashContext ctx, api::proto::Msg<api::proto::ExportPathRequest> msg);

}  // namespace kivo::blobs::store::fs
