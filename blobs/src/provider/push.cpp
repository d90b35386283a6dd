/*
 * Stores the blobs a peer pushes, reading them one after another from a single stream: the root
 * first, then the children the root names, in sequence order. One iterator supplies the ranges for
 * all of them, so it has to advance once per blob. The first failed import ends the push.
 */
#include "blobs/src/provider/push.hpp"

#include "base/log/log.hpp"
#include "blobs/src/hashseq.hpp"

namespace kivo::blobs::provider {

namespace {

log::Target kLog{"oruk_blobs::provider"};

}  // namespace

asio::awaitable<std::expected<void, HandlePushError>> handle_push_impl(api::Store store, PushRequest request,
                                                                      ProgressReader& reader) {
  using Result = std::expected<void, HandlePushError>;
  log::debug(kLog, "push received request hash={}", request.hash.to_hex());
  auto ranges = request.ranges.iter_infinite();
  const ChunkRanges& root_ranges = ranges.next();
  if (!root_ranges.is_empty()) {
    auto importing = store.blobs().import_tree_reader(request.hash, root_ranges, reader.stream());
    auto imported = co_await std::move(importing);
    if (!imported) co_return std::unexpected(HandlePushError::request(std::move(imported.error())));
  }
  // Returning here means a root pushed alone is never parsed, so it need not be a hash sequence.
  if (request.ranges.is_blob()) {
    log::debug(kLog, "push request complete");
    co_return Result();
  }
  // The children are named by the root, which must be complete here, pushed just now or before.
  auto reading = store.blobs().get_bytes(request.hash);
  auto root = co_await std::move(reading);
  if (!root) co_return std::unexpected(HandlePushError::export_tree(std::move(root.error())));
  auto children = HashSeq::try_from(std::move(*root));
  if (!children) co_return std::unexpected(HandlePushError::invalid_hash_seq());
  for (const Hash& child : *children) {
    // Advance before the empty check, or later children would get the wrong ranges: with an empty
    // entry for the first child, the second still gets its own.
    const ChunkRanges& wanted = ranges.next();
    if (wanted.is_empty()) continue;
    auto importing = store.blobs().import_tree_reader(child, wanted, reader.stream());
    auto imported = co_await std::move(importing);
    if (!imported) co_return std::unexpected(HandlePushError::request(std::move(imported.error())));
  }
  co_return Result();
}

}  // namespace kivo::blobs::provider
