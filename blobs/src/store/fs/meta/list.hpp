#pragma once
// `list_blobs`: streams the hash of every blob in a snapshot, complete and partial alike, in
// ascending byte order, while the metadata task goes on writing.
#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "blobs/src/store/fs/meta/tables.hpp"

namespace kivo::blobs::store::fs::meta {

// Sends each hash of `snapshot`'s blobs table on `tx`, waiting while the stream is full. A send to
// a receiver that has gone is ignored and the scan runs to its end. A failing scan stops with one
// last error item (and is logged as "error listing blobs: {}"). The snapshot is read in pieces on
// blocking threads; it is released when the task ends, or is cancelled.
asio::awaitable<void> list_blobs(ReadOnlyTables snapshot, mpsc::Sender<io::Result<Hash>> tx);

}  // namespace kivo::blobs::store::fs::meta
