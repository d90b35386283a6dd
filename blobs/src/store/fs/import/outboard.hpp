#pragma once
// The last step of every import: one pass over the imported bytes that yields the blob's root
// hash and its pre-order outboard, reporting a `Hashing` item per chunk group, and bundles the
// result as the `ImportEntry` that the store's completion takes over.
//
// `compute_outboard` runs on the calling thread and never waits: the progress items are offered
// without waiting for room. Import tasks call `hash_import`, which keeps that work off the
// store's task thread unless it is too small to be worth a hop to a blocking thread.
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/import/entry.hpp"
#include "blobs/src/store/fs/import/hand_over.hpp"
#include "blobs/src/store/fs/options.hpp"
#include "tree/src/chunk_num.hpp"

namespace kivo::blobs::store::fs::import {

// The pass's progress sink over the import's progress sender: each group offers `Hashing` with
// the group's byte offset. A full channel drops the item (the requester reads slowly; hashing
// goes on); a closed one is an error, since nobody waits for the import any more.
class OutboardProgress {
public:
  using Error = io::Error;
  OutboardProgress(mpsc::Sender<api::proto::AddProgressItem>& tx, ProgressWake wake) : tx_(tx), wake_(wake) {}
  // BrokenPipe when the requester dropped its progress receiver.
  std::expected<void, io::Error> send(tree::ChunkNum chunk);

private:
  mpsc::Sender<api::proto::AddProgressItem>& tx_;
  ProgressWake wake_;
};

// Hashes `source` (all of its recorded size, from its first byte) and returns the finished entry
// with the source moved into it. The outboard stays in memory up to the options' inline outboard
// limit, else it goes to a new temporary file (closed, not synced; the completion moves it and
// makes it durable). Fails with the I/O error of the create, read or write that failed, with
// UnexpectedEof when a file is shorter than recorded, and with BrokenPipe when the requester is
// gone. On failure nothing is deleted: a temporary outboard file already made stays behind.
// `ProgressWake::Later` leaves the `Hashing` items for the requester to find with the item that
// follows them (see `offer_progress`). A file source is hashed on up to `hash_threads` threads
// (the caller's included) when it is large enough to split (above 16 MiB) and its outboard fits
// in memory (up to 128 MiB, a 32 GiB file); the result is the same either way, and the `Hashing`
// items stay in order.
io::Result<ImportEntry> compute_outboard(ImportSource source, BlobFormat format, Scope scope, const Options& options,
                                         mpsc::Sender<api::proto::AddProgressItem>& tx,
                                         ProgressWake wake = ProgressWake::Now, unsigned hash_threads = 1);

// `compute_outboard` for an import task: bytes in memory up to the inline data limit (a few
// microseconds of hashing) on the task's own thread, anything else on a blocking thread, so that
// large files never hold up the store's task thread. The blocking job owns what it uses (its
// own progress sender, the options' copy): an import aborted meanwhile leaves it nothing dangling.
asio::awaitable<io::Result<ImportEntry>> hash_import(ImportSource source, BlobFormat format, Scope scope,
                                                     const Options& options,
                                                     mpsc::Sender<api::proto::AddProgressItem>& tx,
                                                     unsigned hash_threads = 1);

}  // namespace kivo::blobs::store::fs::import
