#include "blobs/src/provider/get.hpp"

#include <array>
#include <optional>
#include <variant>

#include "base/log/log.hpp"
#include "blobs/src/api/export_tree.hpp"
#include "blobs/src/hashseq.hpp"

namespace kivo::blobs::provider {

namespace {

log::Target kLog{"oruk_blobs::provider"};

// Items the store may produce ahead of the writer.
constexpr size_t kExportCapacity = 32;

}  // namespace

asio::awaitable<std::expected<void, api::ExportTreeError>> send_blob(api::Store store, uint64_t index, Hash hash,
                                                                    ChunkRanges ranges, ProgressWriter& writer) {
  using Result = std::expected<void, api::ExportTreeError>;
  api::proto::ExportTreeRequest request{hash, std::move(ranges)};
  auto starting = store.blobs().export_tree_with_opts(std::move(request), kExportCapacity).stream();
  auto items = co_await std::move(starting);
  for (;;) {
    auto receiving = items.recv();
    std::optional<tree::EncodedItem> item = co_await std::move(receiving);
    // The store ends an export with Done; an end without it would leave the requester with a blob
    // cut short (and the next blob's header read from its middle) while reporting it complete.
    if (!item) co_return std::unexpected(api::ExportTreeError::from_io_error(api::export_ended_early()));
    if (auto* size = std::get_if<tree::EncodedSize>(&*item)) {
      auto starting_blob = writer.context.tracker.transfer_started(index, hash, size->size);
      co_await std::move(starting_blob);
      std::array<uint8_t, 8> le;
      for (size_t i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(size->size >> (8 * i));
      writer.write_small(le);
      writer.context.other_bytes_written += 8;
    } else if (auto* parent = std::get_if<tree::Parent>(&*item)) {
      writer.write_small(parent->pair.left.bytes);
      writer.write_small(parent->pair.right.bytes);
      writer.context.other_bytes_written += 64;
    } else if (auto* leaf = std::get_if<tree::Leaf>(&*item)) {
      const uint64_t length = leaf->data.size();
      const uint64_t end = leaf->offset + length;
      auto writing = writer.write_shared(std::move(leaf->data));
      auto written = co_await std::move(writing);
      if (!written) co_return std::unexpected(api::ExportTreeError::from_io_error(std::move(written.error())));
      writer.context.payload_bytes_written += length;
      auto reporting = writer.context.tracker.transfer_progress(length, end);
      auto reported = co_await std::move(reporting);
      if (!reported) co_return std::unexpected(api::ExportTreeError::from_progress_error(AnyError(std::move(reported.error()))));
    } else if (auto* error = std::get_if<tree::EncodeError>(&*item)) {
      co_return std::unexpected(api::ExportTreeError::from_encode_error(std::move(*error)));
    } else {
      // Done: what is gathered (a size alone, the last pairs) goes out with the blob.
      auto flushing = writer.flush();
      auto flushed = co_await std::move(flushing);
      if (!flushed) co_return std::unexpected(api::ExportTreeError::from_io_error(std::move(flushed.error())));
      co_return Result();
    }
  }
}

asio::awaitable<std::expected<void, HandleGetError>> handle_get_impl(api::Store store, GetRequest request,
                                                                    ProgressWriter& writer) {
  using Result = std::expected<void, HandleGetError>;
  log::debug(kLog, "get received request hash={}", request.hash.to_hex());
  std::optional<HashSeq> children;
  auto walk = request.ranges.iter_non_empty_infinite();
  for (;;) {
    auto next = walk.next();
    if (!next) break;
    Hash hash = request.hash;
    if (next->index > 0) {
      if (!children) {
        auto reading = store.blobs().get_bytes(request.hash);
        auto root = co_await std::move(reading);
        if (!root) co_return std::unexpected(HandleGetError::export_tree(std::move(root.error())));
        auto parsed = HashSeq::try_from(std::move(*root));
        if (!parsed) co_return std::unexpected(HandleGetError::invalid_hash_seq());
        children.emplace(std::move(*parsed));
      }
      // A child index past the sequence's end: the get is answered in full.
      if (next->index - 1 >= children->size()) break;
      hash = *children->get(static_cast<size_t>(next->index - 1));
    }
    auto sending = send_blob(store, next->index, hash, *next->ranges, writer);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(HandleGetError::export_tree(std::move(sent.error())));
  }
  co_return Result();
}

asio::awaitable<std::expected<void, HandleGetManyError>> handle_get_many_impl(api::Store store, GetManyRequest request,
                                                                             ProgressWriter& writer) {
  using Result = std::expected<void, HandleGetManyError>;
  log::debug(kLog, "get_many received request");
  auto ranges = request.ranges.iter_infinite();
  for (uint64_t i = 0; i < request.hashes.size(); ++i) {
    const ChunkRanges& wanted = ranges.next();
    if (wanted.is_empty()) continue;
    auto sending = send_blob(store, i, request.hashes[i], wanted, writer);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(HandleGetManyError::export_tree(std::move(sent.error())));
  }
  co_return Result();
}

}  // namespace kivo::blobs::provider
