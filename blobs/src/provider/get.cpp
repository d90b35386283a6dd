#include "blobs/src/provider/get.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "blobs/src/api/export_tree.hpp"
#include "blobs/src/hashseq.hpp"

namespace kivo::blobs::provider {

namespace {

log::Target kLog{"oruk_blobs::provider"};

// Items the store may produce ahead of the writer.
constexpr size_t kExportCapacity = 32;

// Exports of the blobs after the one being sent that are already asked of the store. Each blob
// of a collection costs the store a few hand-overs before its first item; asked one at a time,
// a collection of small files waits for them blob after blob. The items they gather meanwhile
// are bounded by the export capacity of each.
constexpr size_t kExportsAhead = 16;

asio::awaitable<mpsc::Receiver<tree::EncodedItem>> start_export(api::Store store, Hash hash, ChunkRanges ranges) {
  api::proto::ExportTreeRequest request{hash, std::move(ranges)};
  return store.blobs().export_tree_with_opts(std::move(request), kExportCapacity).stream();
}

// A blob whose export is asked of the store, waiting for its turn on the stream.
struct StartedExport {
  uint64_t index;
  Hash hash;
  mpsc::Receiver<tree::EncodedItem> items;
};

bool asked_for(const std::deque<StartedExport>& ahead, const Hash& hash) {
  return std::any_of(ahead.begin(), ahead.end(), [&](const StartedExport& e) { return e.hash == hash; });
}

// Writes one blob from its export: its size and items, reported to the tracker as blob `index`.
asio::awaitable<std::expected<void, api::ExportTreeError>> send_items(mpsc::Receiver<tree::EncodedItem> items,
                                                                     uint64_t index, Hash hash,
                                                                     ProgressWriter& writer) {
  using Result = std::expected<void, api::ExportTreeError>;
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
      if (data_changed(*error)) writer.context.changed = hash;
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

}  // namespace

bool data_changed(const tree::EncodeError& e) {
  switch (e.kind()) {
    case tree::EncodeErrorKind::LeafHashMismatch:
    case tree::EncodeErrorKind::ParentHashMismatch: return true;
    case tree::EncodeErrorKind::Io: return e.io_error().kind() == io::ErrorKind::UnexpectedEof;
    default: return false;
  }
}

asio::awaitable<std::expected<void, api::ExportTreeError>> send_blob(api::Store store, uint64_t index, Hash hash,
                                                                    ChunkRanges ranges, ProgressWriter& writer) {
  auto starting = start_export(std::move(store), hash, std::move(ranges));
  auto items = co_await std::move(starting);
  auto sending = send_items(std::move(items), index, hash, writer);
  co_return co_await std::move(sending);
}

asio::awaitable<std::expected<void, HandleGetError>> handle_get_impl(api::Store store, GetRequest request,
                                                                    ProgressWriter& writer) {
  using Result = std::expected<void, HandleGetError>;
  log::debug(kLog, "get received request hash={}", request.hash.to_hex());
  std::optional<HashSeq> children;
  auto walk = request.ranges.iter_non_empty_infinite();
  // The blobs asked of the store ahead of the one being sent, in the order they go out.
  std::deque<StartedExport> ahead;
  std::optional<ChunkRangesSeq::IndexedRanges> held;  // the walk's next entry, not yet asked for
  bool walk_done = false;
  for (;;) {
    while (!walk_done && ahead.size() < kExportsAhead) {
      if (!held) {
        held = walk.next();
        if (!held) {
          walk_done = true;
          break;
        }
      }
      Hash hash = request.hash;
      if (held->index > 0) {
        if (!children) {
          // The sequence is read once the root has gone out, as a requester reading the root
          // first sees it.
          if (!ahead.empty()) break;
          auto reading = store.blobs().get_bytes(request.hash);
          auto root = co_await std::move(reading);
          if (!root) co_return std::unexpected(HandleGetError::export_tree(std::move(root.error())));
          auto parsed = HashSeq::try_from(std::move(*root));
          if (!parsed) co_return std::unexpected(HandleGetError::invalid_hash_seq());
          children.emplace(std::move(*parsed));
        }
        // A child index past the sequence's end: the get is answered in full.
        if (held->index - 1 >= children->size()) {
          walk_done = true;
          break;
        }
        hash = *children->get(static_cast<size_t>(held->index - 1));
      }
      // A collection may name one blob many times; the store takes only so many requests for
      // one blob at once, so a blob is asked for again only once its earlier export has gone.
      if (asked_for(ahead, hash)) break;
      auto starting = start_export(store, hash, *held->ranges);
      auto items = co_await std::move(starting);
      ahead.push_back(StartedExport{held->index, hash, std::move(items)});
      held.reset();
    }
    if (ahead.empty()) break;
    StartedExport next = std::move(ahead.front());
    ahead.pop_front();
    auto sending = send_items(std::move(next.items), next.index, next.hash, writer);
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
  std::deque<StartedExport> ahead;
  uint64_t i = 0;
  std::optional<ChunkRanges> wanted;  // the ranges of hash i, once taken from the sequence
  for (;;) {
    while (i < request.hashes.size() && ahead.size() < kExportsAhead) {
      if (!wanted) wanted = ranges.next();
      if (wanted->is_empty()) {
        wanted.reset();
        ++i;
        continue;
      }
      if (asked_for(ahead, request.hashes[i])) break;
      auto starting = start_export(store, request.hashes[i], *std::exchange(wanted, std::nullopt));
      auto items = co_await std::move(starting);
      ahead.push_back(StartedExport{i, request.hashes[i], std::move(items)});
      ++i;
    }
    if (ahead.empty()) break;
    StartedExport next = std::move(ahead.front());
    ahead.pop_front();
    auto sending = send_items(std::move(next.items), next.index, next.hash, writer);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(HandleGetManyError::export_tree(std::move(sent.error())));
  }
  co_return Result();
}

}  // namespace kivo::blobs::provider
