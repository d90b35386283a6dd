#pragma once
// How every import task ends: the finished entry goes to the store's command loop, which
// completes it on the worker of its hash and answers the requester on the same progress
// channel; a failure goes straight to the requester as its last item.
#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "base/log/span.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/import/entry.hpp"
#include "blobs/src/store/fs/internal_command.hpp"

namespace kivo::blobs::store::fs::import {

namespace asio = boost::asio;

// Success: sends `FinishImport` with the entry, `tx` and `span` to the loop, waiting for room; a
// loop that has stopped drops it (files closed, nothing deleted) and the requester's stream ends
// without a last item. Failure: sends `Failed` on `tx`, waiting for room; a requester that has
// gone away is ignored.
asio::awaitable<void> hand_over(io::Result<ImportEntry> result, mpsc::Sender<api::proto::AddProgressItem> tx,
                                log::Span span, mpsc::Sender<InternalCommand> internal);

// The I/O error of a progress channel whose requester has gone away: BrokenPipe.
io::Error progress_closed();

// Sends one progress item, waiting for room; BrokenPipe when the requester has gone away.
asio::awaitable<io::Result<void>> send_progress(mpsc::Sender<api::proto::AddProgressItem>& tx,
                                                api::proto::AddProgressItem item);

// Sends one progress item, waiting for room, as the body of a task of its own (it owns the
// sender): for a last item that must not hold up whoever produced it. A requester that has gone
// away is ignored.
asio::awaitable<void> send_progress_task(mpsc::Sender<api::proto::AddProgressItem> tx, api::proto::AddProgressItem item);

// Whether a progress item wakes a requester waiting for it now, or is left for it to find with
// the next item: only for items that the import's last item follows without waiting for anything
// that could take long (a small file's items before its commit), so that the requester wakes
// once for them all.
enum class ProgressWake { Now, Later };

// Offers one progress item without waiting: dropped when the channel is full, BrokenPipe when
// the requester has gone away.
io::Result<void> offer_progress(mpsc::Sender<api::proto::AddProgressItem>& tx, api::proto::AddProgressItem item,
                                ProgressWake wake = ProgressWake::Now);

}  // namespace kivo::blobs::store::fs::import
