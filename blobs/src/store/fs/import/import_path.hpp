#pragma once
// Import of a local file: checks the path, learns the size from the opened file, brings the bytes
// into a form the store can keep (read into memory up to the inline data limit, else referenced
// where they lie or copied into the store's temporary folder) and hashes them.
//
// Progress items, in order: `TotalSize`; for a copy `Copying` per 1 MiB piece (offered, never
// awaited) and `Copied`; for a small file `Copied`; `Hashing` per chunk group (offered); then the
// completion's `Finished`, or `Failed` as the last item.
#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/import/entry.hpp"
#include "blobs/src/store/fs/options.hpp"
#include "blobs/src/store/fs/task_context.hpp"

namespace kivo::blobs::store::fs::import {

namespace asio = boost::asio;

// The part that can fail. The path must be absolute ("path must be absolute") and name a regular
// file, directly or through symbolic links ("path is not a file or symlink", InvalidInput; also
// for a link to a folder, a FIFO or a device, which are refused before they are opened, so that
// nothing hangs on a FIFO or reads /dev/zero forever). The file is opened once; its size is taken
// from the opened file and exactly that many bytes are read, copied and hashed: a file that grew
// is imported as it was, one that shrank fails with UnexpectedEof. Other failures are the
// operating system's errors, and BrokenPipe once the requester has gone away.
asio::awaitable<io::Result<ImportEntry>> import_path_impl(const api::proto::ImportPathRequest& req,
                                                          mpsc::Sender<api::proto::AddProgressItem>& tx,
                                                          const Options& options);

// The items a small file's import sends: size, copied, one hashing item and the last one.
inline constexpr size_t kSmallFileItems = 4;

// A small file (up to the inline data limit) imported at once by the command loop, without a
// task of its own: its few items are sent without waiting, since the requester's channel has room
// for them all, and reading it costs no more than the task's start would. std::nullopt when the
// request is not that (a full channel, a path the checks refuse, a file that cannot be opened or
// read or is larger): nothing was sent then, and the import task does it all, errors included.
// Otherwise the entry, or the hashing pass's error (BrokenPipe when the requester has gone away).
std::optional<io::Result<ImportEntry>> import_small_file_now(const api::proto::ImportPathRequest& req,
                                                           mpsc::Sender<api::proto::AddProgressItem>& tx,
                                                           const Options& options);

// The import task the command loop starts for an `ImportPath` request: runs in the span
// "import_path" and ends by handing the entry to the loop or sending `Failed`.
asio::awaitable<void> import_path(api::proto::Msg<api::proto::ImportPathRequest> msg,
                                  std::shared_ptr<const TaskContext> ctx);

}  // namespace kivo::blobs::store::fs::import
