#pragma once
// The verified-stream export of one blob, run on its hash's worker.
#include <boost/asio/awaitable.hpp>

#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/entity_api.hpp"

namespace kivo::blobs::store::fs {

// Sends the blob's verified stream of the requested chunk ranges: its size, the parents and leaves
// in pre-order, each checked against the hash just before it is sent, then the done item. The
// shapes of the stream:
//   one error item (kind NotFound)   the store has no entry for the blob
//   nothing                          a partial blob whose size is still unknown (0)
//   size, items, done                success
//   size, items, error               a piece of the ranges is missing or damaged
// A requester that stops reading stops the export; nothing more is sent.
asio::awaitable<void> export_tree(HashContext ctx, api::proto::Msg<api::proto::ExportTreeRequest> msg);

}  // namespace kivo::blobs::store::fs
