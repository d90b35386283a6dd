#pragma once
// Reading a verified-stream export of the store. `ExportTreeProgress` is the request prepared and
// not sent; each way of consuming it sends the request when it starts and reads the store's items:
//   stream               the items as they come (Size, parents and leaves, then Done or Error)
//   data_to_bytes        the data of every leaf, in order, as one buffer
//   hashes_with_index    the hashes of a hash-sequence blob with their index
//   hashes               the same without the index
//   write_with_progress  the items in wire form onto a send stream
//
// A complete export ends with its Done item. The consumers that build a result from the whole
// export (`data_to_bytes`, `write_with_progress`, `read_export_data`) treat an end without it as
// an error: the store sends nothing at all for a blob whose size it does not know yet, and a
// stream cut short is never a whole blob.
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/rpc/rpc.hpp"
#include "blobs/src/api/error.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/util/stream.hpp"

namespace kivo::blobs::api {

using StoreClient = rpc::Client<proto::Command>;

// The error of an export stream that ended before its Done item: kind UnexpectedEof,
// "export ended before it was done".
io::Error export_ended_early();

// Reads an export to its Done item and returns the data of all its leaves in arrival order (one
// leaf: its own buffer, uncopied). Fails with the export's error item, or with
// `export_ended_early` when the stream ends without Done.
asio::awaitable<std::expected<Bytes, ExportTreeError>> read_export_data(mpsc::Receiver<tree::EncodedItem>& items);

// What the serving side keeps per request while it writes verified streams: the byte counts and
// the reports of its progress tracker.
class WriterContext {
public:
  virtual ~WriterContext() = default;

  // A blob of the request starts: its index in the request, its hash and its size. The writer
  // ignores a failed report.
  virtual asio::awaitable<std::expected<void, AnyError>> notify_blob_start(uint64_t index, const Hash& hash,
                                                                          uint64_t size) = 0;
  // The data of the current blob is written up to `end_offset`; an error ends the write.
  virtual asio::awaitable<std::expected<void, AnyError>> notify_progress(uint64_t end_offset) = 0;

  uint64_t payload_bytes_written = 0;  // leaf data
  uint64_t other_bytes_written = 0;    // sizes (8 bytes) and parents (64 bytes)
};

// The hashes of a hash-sequence blob read from its export. Every leaf whose length is a multiple
// of 32 yields its hashes with index (leaf offset / 32 + position); any other leaf yields one
// "invalid hash sequence" error, and an error item of the export yields that error; both go on
// with the next item. Ends with the export.
class HashSeqStream {
public:
  using Item = std::expected<std::pair<uint64_t, Hash>, AnyError>;

  explicit HashSeqStream(asio::awaitable<mpsc::Receiver<tree::EncodedItem>> start) : start_(std::move(start)) {}

  // The next item; nullopt at the end.
  asio::awaitable<std::optional<Item>> next();

private:
  std::optional<asio::awaitable<mpsc::Receiver<tree::EncodedItem>>> start_;
  std::optional<mpsc::Receiver<tree::EncodedItem>> items_;
  std::deque<Item> pending_;
};

// The same hashes without their index.
class HashStream {
public:
  using Item = std::expected<Hash, AnyError>;
  explicit HashStream(HashSeqStream inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<Item>> next();

private:
  HashSeqStream inner_;
};

class ExportTreeProgress {
public:
  ExportTreeProgress(StoreClient client, proto::ExportTreeRequest request, size_t capacity)
      : client_(std::move(client)), request_(std::move(request)), capacity_(capacity) {}

  // Sends the request and returns the store's item stream. When the request cannot be
  // delivered the stream holds one error item (Io, of the channel failure's I/O form).
  asio::awaitable<mpsc::Receiver<tree::EncodedItem>> stream() &&;
  HashSeqStream hashes_with_index() &&;
  HashStream hashes() &&;
  // The data of all leaves in order (the blob itself when the ranges cover it from its start).
  asio::awaitable<std::expected<Bytes, ExportTreeError>> data_to_bytes() &&;
  // Writes the size as 8 little-endian bytes, each parent's 64 bytes and each leaf's data to
  // `out`, counting them in `context` and reporting blob `index` (`hash`) and every leaf's end.
  // Nothing of an error item is written; the export's error is returned.
  asio::awaitable<std::expected<void, ExportTreeError>> write_with_progress(SendStream& out, WriterContext& context,
                                                                            Hash hash, uint64_t index) &&;

private:
  StoreClient client_;
  proto::ExportTreeRequest request_;
  size_t capacity_;
};

}  // namespace kivo::blobs::api
