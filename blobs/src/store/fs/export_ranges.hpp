#pragma once
// The plain-bytes export of byte ranges of one blob, run on its hash's worker.
#include <boost/asio/awaitable.hpp>

#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/entity_api.hpp"

namespace kivo::blobs::store::fs {

// Sends the requested byte ranges, cut to the blob's size, in pieces of at most 1024 bytes that
// start at each range's start (a range at or past the end gives one empty piece at the size).
// Each range's chunks must be present in the blob's bitfield, which only ever records verified
// data: otherwise "missing range: {requested chunks}, present: {bitfield}" ends the stream. A blob
// the store does not hold gives one NotFound error item. There is no end marker.
asio::awaitable<void> export_ranges(HashContext ctx, api::proto::Msg<api::proto::ExportRangesRequest> msg);

}  // namespace kivo::blobs::store::fs
