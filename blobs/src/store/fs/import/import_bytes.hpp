#pragma once
// Import of bytes held in memory (`ImportBytes`) and of a stream of byte pieces
// (`ImportByteStream`). Tiny data (within both inline limits) is hashed where it lies. Anything
// else is collected first: in memory while the total stays within the inline data limit, spilled
// into a temporary file in the store's temporary folder once it passes it; then hashed.
//
// Progress items: `ImportBytes` sends `TotalSize` and `Copied`, then `Hashing` per chunk group
// unless tiny. `ImportByteStream` sends `Copying` with the running total per piece (offered while
// in memory, awaited once spilled; none for the piece that spills), then `TotalSize`, `Copied` and
// `Hashing` items. `Failed` is the last item of a failed import.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/import/entry.hpp"
#include "blobs/src/store/fs/options.hpp"
#include "blobs/src/store/fs/task_context.hpp"

namespace kivo::blobs::store::fs::import {

namespace asio = boost::asio;

// The pieces of a byte stream, in order. After an error or the end it is not asked again.
class PieceStream {
public:
  virtual ~PieceStream() = default;
  // The next piece, nullopt at the end, or the error that ends the stream.
  virtual asio::awaitable<io::Result<std::optional<Bytes>>> next() = 0;
};

// The pieces of an `ImportByteStream` request's update channel: each `ImportBytesUpdate` is a
// piece and `ImportBytesDone` the end. A channel whose senders are all gone before the end is an
// UnexpectedEof error: the requester gave up and the data is incomplete.
std::unique_ptr<PieceStream> into_stream(mpsc::Receiver<api::proto::ImportByteStreamUpdate> rx);

// Collects a stream into a `Memory` source (at most the inline data limit) or a `TempFile` source
// (the file open for reading and writing, neither flushed nor synced). A single piece within the
// limit becomes the source itself, uncopied. Fails with the stream's error, the temporary file's
// create or write error, or BrokenPipe once the requester has gone away; a temporary file already
// made stays behind, closed.
asio::awaitable<io::Result<ImportSource>> get_import_source(PieceStream& pieces,
                                                            mpsc::Sender<api::proto::AddProgressItem>& tx,
                                                            const Options& options);

// Bytes within both inline limits: hashed in memory, no file and no `Hashing` items.
asio::awaitable<io::Result<ImportEntry>> import_bytes_tiny_impl(const api::proto::ImportBytesRequest& req,
                                                                mpsc::Sender<api::proto::AddProgressItem>& tx);

// A stream collected by `get_import_source`, then `TotalSize`, `Copied` and the hashing pass.
asio::awaitable<io::Result<ImportEntry>> import_byte_stream_impl(BlobFormat format, Scope scope,
                                                                 mpsc::Sender<api::proto::AddProgressItem>& tx,
                                                                 PieceStream& pieces, const Options& options);

// The import tasks the command loop starts for `ImportBytes` (span "import_bytes", field "data"
// with the length) and `ImportByteStream` (span "import_byte_stream") requests. Each ends by
// handing the entry to the loop or sending `Failed`.
asio::awaitable<void> import_bytes(api::proto::Msg<api::proto::ImportBytesRequest> msg,
                                   std::shared_ptr<const TaskContext> ctx);
asio::awaitable<void> import_byte_stream(api::proto::Msg<api::proto::ImportByteStreamRequest> msg,
                                         std::shared_ptr<const TaskContext> ctx);

}  // namespace kivo::blobs::store::fs::import
