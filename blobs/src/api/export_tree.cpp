/*
 * Sends one prepared tree export to the store and turns the items that come back into a raw
 * stream, one joined buffer, a run of hashes or bytes on a send stream. The consuming methods move
 * the client and request out of the progress object, so an object serves a single export. The
 * buffer and the writer return an undelivered request as their error, while the stream and hash
 * forms receive it as an item, because their result has no other place for it. Hash reading is a
 * pull chain: each call takes from a queue that is refilled from the item stream when it runs
 * empty.
 */
#include "blobs/src/api/export_tree.hpp"

#include <cstring>
#include <variant>
#include <vector>

#include "base/log/log.hpp"
#include "blobs/src/protocol/range_spec.hpp"

namespace kivo::blobs::api {

namespace {

log::Target kLog{"oruk_blobs::api::blobs"};

constexpr size_t kHashSize = 32;

// The client and request are taken by value so that the coroutine frame owns them; the progress
// object they came from may be gone before this first runs.
asio::awaitable<std::expected<mpsc::Receiver<tree::EncodedItem>, rpc::RpcError>> send_request(
    StoreClient client, proto::ExportTreeRequest request, size_t capacity) {
  // The awaitable gets a name before it is awaited, as everywhere here, because g++ 12 destroys
  // temporaries inside a co_await expression twice.
  auto sending = client.server_streaming(std::move(request), capacity);
  co_return co_await std::move(sending);
}

// The item stream, or a stream of one error item when the request was not delivered.
asio::awaitable<mpsc::Receiver<tree::EncodedItem>> start_stream(StoreClient client, proto::ExportTreeRequest request,
                                                               size_t capacity) {
  auto sending = send_request(std::move(client), std::move(request), capacity);
  auto items = co_await std::move(sending);
  if (items) co_return std::move(*items);
  // A channel of capacity 1 has room for the single failure item, so try_send needs no waiting and
  // its result carries no news.
  auto [tx, rx] = mpsc::channel<tree::EncodedItem>(1);
  tree::EncodedItem failure = tree::EncodeError::io(io::Error(io::ErrorKind::Other, items.error().report()));
  static_cast<void>(tx.try_send(std::move(failure)));
  co_return std::move(rx);
}

asio::awaitable<std::expected<Bytes, ExportTreeError>> data_of(StoreClient client, proto::ExportTreeRequest request,
                                                               size_t capacity) {
  auto sending = send_request(std::move(client), std::move(request), capacity);
  auto items = co_await std::move(sending);
  if (!items) co_return std::unexpected(ExportTreeError::from_rpc_error(std::move(items.error())));
  // read_export_data borrows the receiver, which stays alive in this frame until the read has
  // ended.
  auto reading = read_export_data(*items);
  co_return co_await std::move(reading);
}

// Holds out and context by reference across every suspension, so the caller must keep both alive
// until the returned awaitable has finished. Items are written strictly one after the other, each
// send awaited before the next item is received.
asio::awaitable<std::expected<void, ExportTreeError>> write_items(StoreClient client, proto::ExportTreeRequest request,
                                                                  size_t capacity, SendStream& out,
                                                                  WriterContext& context, Hash hash, uint64_t index) {
  auto sending = send_request(std::move(client), std::move(request), capacity);
  auto items = co_await std::move(sending);
  if (!items) co_return std::unexpected(ExportTreeError::from_rpc_error(std::move(items.error())));
  for (;;) {
    auto receiving = items->recv();
    std::optional<tree::EncodedItem> item = co_await std::move(receiving);
    // Ending here would leave the peer with a blob cut short and report it written.
    if (!item) co_return std::unexpected(ExportTreeError::from_io_error(export_ended_early()));
    if (auto* size = std::get_if<tree::EncodedSize>(&*item)) {
      auto notifying = context.notify_blob_start(index, hash, size->size);
      static_cast<void>(co_await std::move(notifying));
      std::vector<uint8_t> le(8);
      // Lowest byte first: a size of 1000 (0x3E8) becomes E8 03 followed by six zero bytes.
      for (size_t i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(size->size >> (8 * i));
      auto writing = out.send_bytes(Bytes(std::move(le)));
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(ExportTreeError::from_io_error(std::move(written.error())));
      // The counters grow only after a successful send, so an item whose send failed is not
      // counted.
      context.other_bytes_written += 8;
    } else if (auto* parent = std::get_if<tree::Parent>(&*item)) {
      std::vector<uint8_t> pair;
      // Takes the whole item, not the parent inside it. The fixed 64 added to the counter below
      // has to match the bytes appended here.
      tree::append_wire(*item, pair);
      auto writing = out.send_bytes(Bytes(std::move(pair)));
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(ExportTreeError::from_io_error(std::move(written.error())));
      context.other_bytes_written += 64;
    } else if (auto* leaf = std::get_if<tree::Leaf>(&*item)) {
      // Offset and length are read before the data is moved into the send. The end is a position
      // in the blob, not a count of bytes sent: a leaf of 1000 bytes at offset 16384 reports 17384
      // but adds 1000 to the payload count.
      const uint64_t end = leaf->offset + leaf->data.size();
      const uint64_t len = leaf->data.size();
      auto writing = out.send_bytes(std::move(leaf->data));
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(ExportTreeError::from_io_error(std::move(written.error())));
      context.payload_bytes_written += len;
      auto reporting = context.notify_progress(end);
      auto reported = co_await std::move(reporting);
      if (!reported) co_return std::unexpected(ExportTreeError::from_progress_error(std::move(reported.error())));
    } else if (auto* error = std::get_if<tree::EncodeError>(&*item)) {
      // Whatever came before the error item has already gone out on the stream; only the return
      // value tells the caller that the blob is incomplete.
      co_return std::unexpected(ExportTreeError::from_encode_error(std::move(*error)));
    } else {
      // Done lands here as the one kind left over. A new kind of item without its own branch above
      // would also end the write as a success.
      co_return std::expected<void, ExportTreeError>();
    }
  }
}

}  // namespace

io::Error export_ended_early() { return io::Error(io::ErrorKind::UnexpectedEof, "export ended before it was done"); }

asio::awaitable<std::expected<Bytes, ExportTreeError>> read_export_data(mpsc::Receiver<tree::EncodedItem>& items) {
  std::vector<Bytes> leaves;
  for (;;) {
    auto receiving = items.recv();
    std::optional<tree::EncodedItem> item = co_await std::move(receiving);
    if (!item) co_return std::unexpected(ExportTreeError::from_io_error(export_ended_early()));
    if (std::holds_alternative<tree::EncodedDone>(*item)) break;
    // Size and parent items match neither check and are passed over; only leaf data goes into the
    // result.
    if (auto* leaf = std::get_if<tree::Leaf>(&*item)) leaves.push_back(std::move(leaf->data));
    if (auto* error = std::get_if<tree::EncodeError>(&*item))
      co_return std::unexpected(ExportTreeError::from_encode_error(std::move(*error)));
  }
  if (leaves.size() == 1) co_return std::move(leaves[0]);
  // Leaves are joined without regard to their offsets, so gaps between requested ranges close up:
  // 1024 bytes at offset 0 and 1024 at offset 4096 give 2048 bytes. No leaves at all give an empty
  // buffer.
  std::vector<uint8_t> joined;
  for (const auto& leaf : leaves) joined.insert(joined.end(), leaf.begin(), leaf.end());
  co_return Bytes(std::move(joined));
}

asio::awaitable<std::optional<HashSeqStream::Item>> HashSeqStream::next() {
  // The request goes out on the first call. The awaitable can be awaited only once, so the member
  // is cleared before the wait and later calls skip this block.
  if (start_) {
    auto starting = std::move(*start_);
    start_.reset();
    auto items = co_await std::move(starting);
    items_.emplace(std::move(items));
  }
  // Loops because an item may add nothing to the queue: size, parents, Done and an empty leaf all
  // leave it empty. Done is no stop here; the closed channel is.
  while (pending_.empty()) {
    if (!items_) co_return std::nullopt;
    auto receiving = items_->recv();
    std::optional<tree::EncodedItem> item = co_await std::move(receiving);
    if (!item) {
      // Dropping the receiver makes further calls return nullopt at the check above without
      // receiving again.
      items_.reset();
      co_return std::nullopt;
    }
    if (auto* leaf = std::get_if<tree::Leaf>(&*item)) {
      if (leaf->data.size() % kHashSize != 0) {
        pending_.push_back(std::unexpected(AnyError::msg("invalid hash sequence")));
        continue;
      }
      // The index counts from the start of the blob, not of the requested ranges: a 64-byte leaf
      // at offset 16384 yields indexes 512 and 513.
      const uint64_t first = leaf->offset / kHashSize;
      for (size_t i = 0; i < leaf->data.size() / kHashSize; ++i) {
        std::array<uint8_t, kHashSize> bytes;
        std::memcpy(bytes.data(), leaf->data.data() + i * kHashSize, kHashSize);
        pending_.push_back(std::pair<uint64_t, Hash>(first + i, Hash(bytes)));
      }
    } else if (auto* error = std::get_if<tree::EncodeError>(&*item)) {
      pending_.push_back(std::unexpected(AnyError(std::move(*error))));
    }
  }
  // The loop is left only with something queued, so front is valid. One leaf can serve many calls
  // before the next item is received.
  Item out = std::move(pending_.front());
  pending_.pop_front();
  co_return out;
}

asio::awaitable<std::optional<HashStream::Item>> HashStream::next() {
  auto reading = inner_.next();
  auto item = co_await std::move(reading);
  if (!item) co_return std::nullopt;
  // The outer optional marks the end, the inner expected a failed item. An error is passed on as
  // an item, so the caller can keep reading after it.
  if (!*item) co_return HashStream::Item(std::unexpected(std::move(item->error())));
  co_return HashStream::Item((*item)->second);
}

asio::awaitable<mpsc::Receiver<tree::EncodedItem>> ExportTreeProgress::stream() && {
  return start_stream(std::move(client_), std::move(request_), capacity_);
}

// Returns at once without sending: the start is a coroutine that first runs when the stream's next
// is awaited.
HashSeqStream ExportTreeProgress::hashes_with_index() && {
  return HashSeqStream(start_stream(std::move(client_), std::move(request_), capacity_));
}

HashStream ExportTreeProgress::hashes() && { return HashStream(std::move(*this).hashes_with_index()); }

asio::awaitable<std::expected<Bytes, ExportTreeError>> ExportTreeProgress::data_to_bytes() && {
  return data_of(std::move(client_), std::move(request_), capacity_);
}

asio::awaitable<std::expected<void, ExportTreeError>> ExportTreeProgress::write_with_progress(SendStream& out,
                                                                                              WriterContext& context,
                                                                                              Hash hash,
                                                                                              uint64_t index) && {
  return write_items(std::move(client_), std::move(request_), capacity_, out, context, hash, index);
}

}  // namespace kivo::blobs::api
