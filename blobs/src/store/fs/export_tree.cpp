#include "blobs/src/store/fs/export_tree.hpp"

#include <utility>

#include "base/log/log.hpp"
#include "blobs/src/protocol/range_spec.hpp"
#include "blobs/src/store/util/chunk_tree_sender.hpp"
#include "tree/src/io/mixed.hpp"

namespace kivo::blobs::store::fs {

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

// Tells the requester why the export failed; a requester that is gone is not told.
asio::awaitable<void> send_failure(mpsc::Sender<tree::EncodedItem>& tx, io::Error error) {
  tree::EncodedItem item = tree::EncodeError::io(std::move(error));
  auto send = tx.send(std::move(item));
  static_cast<void>(co_await std::move(send));
}

}  // namespace

asio::awaitable<void> export_tree(HashContext ctx, api::proto::Msg<api::proto::ExportTreeRequest> msg) {
  log::trace(kLog, "{}", log::lazy([&] { return api::proto::debug_string(msg.inner); }));
  auto loading = load(ctx);
  co_await std::move(loading);
  io::Result<uint64_t> size = current_size(ctx);
  if (!size) {
    auto failing = send_failure(msg.tx, std::move(size.error()));
    co_await std::move(failing);
    co_return;
  }
  // A partial blob whose size no verified piece has told yet has nothing to give, not even a size.
  if (*size == 0 && msg.inner.hash != Hash::empty()) co_return;
  log::trace(kLog, "exporting tree: {} {} size={}", msg.inner.hash.to_hex(), blobs::debug_string(msg.inner.ranges), *size);
  tree::PreOrderOutboard<OutboardReader> outboard(tree::Blake3Cv(msg.inner.hash.as_bytes()),
                                                  tree::ChunkTree(*size, tree::kBlockSize), OutboardReader(ctx.state));
  DataReader data(ctx.state);
  util::ChunkTreeSender sender(msg.tx);
  auto traversal = tree::traverse_ranges_validated(data, outboard, std::move(msg.inner.ranges), sender);
  auto traversed = co_await std::move(traversal);
  if (!traversed) {
    // The requester stopped reading; the error item would find no reader either, but trying
    // costs nothing and keeps every failure answered the same way.
    auto failing = send_failure(msg.tx, std::move(traversed.error()));
    co_await std::move(failing);
  }
}

}  // namespace kivo::blobs::store::fs
