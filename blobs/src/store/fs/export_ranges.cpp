/*
 * Streams byte ranges of one blob to a requester and reports a failure as a last item.
 * export_ranges loads the blob's state, which the size, bitfield and data reads depend on, and
 * then hands over to send_ranges. That works through the ranges one at a time, checking each
 * against the bitfield before reading it, so pieces of earlier ranges may already be out when a
 * later one fails.
 */
#include "blobs/src/store/fs/export_ranges.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "base/log/log.hpp"
#include "blobs/src/protocol/range_spec.hpp"
#include "tree/src/rec.hpp"

namespace kivo::blobs::store::fs {

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

constexpr uint64_t kPieceSize = 1024;

// An open range prints without an end, as in "{0..10, 20..}".
std::string byte_ranges_debug(const RangeSet<uint64_t>& ranges) {
  std::string out = "{";
  bool first = true;
  ranges.for_each_range([&](const RangeSet<uint64_t>::Range& r) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(r.start) + "..";
    if (r.end) out += std::to_string(*r.end);
  });
  return out + "}";
}

asio::awaitable<io::Result<void>> send_item(mpsc::Sender<api::proto::ExportRangesItem>& tx,
                                            api::proto::ExportRangesItem item) {
  auto sending = tx.send(std::move(item));
  auto sent = co_await std::move(sending);
  if (!sent) co_return io::fail(io::ErrorKind::BrokenPipe, "export receiver is gone");
  co_return io::Result<void>();
}

asio::awaitable<io::Result<void>> send_ranges(HashContext& ctx, api::proto::Msg<api::proto::ExportRangesRequest>& msg) {
  io::Result<Bitfield> present = bitfield(ctx);
  if (!present) co_return std::unexpected(std::move(present.error()));
  const uint64_t size = present->size;
  DataReader data(ctx.state);
  for (const auto& range : msg.inner.ranges.ranges()) {
    const uint64_t start = std::min(range.start, size);
    // Both ends are cut to the size, and an open range ends at it. With size 3000, 1000..2500
    // stays as it is and 5000.. becomes 3000..3000.
    const uint64_t end = range.end ? std::min(*range.end, size) : size;
    const uint64_t bounds[2] = {start, end};
    // A range that is empty after the cut wants no chunks, so the presence check below passes for
    // it.
    ChunkRanges wanted = start < end ? tree::round_up_to_chunks(bounds) : ChunkRanges();
    if (!present->ranges.is_superset(wanted))
      co_return io::fail(io::ErrorKind::Other,
                         "missing range: " + blobs::debug_string(wanted) + ", present: " + present->debug_string());
    uint64_t offset = start;
    // The body runs at least once, which gives an empty range its one empty piece. For 1000..2500
    // the pieces are 1000..2024 and 2024..2500: they follow the range's start, not multiples of
    // 1024.
    do {
      const uint64_t piece_end = std::min(offset + kPieceSize, end);
      auto bytes = data.read_bytes_at(offset, static_cast<size_t>(piece_end - offset));
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      api::proto::ExportRangesItem item = api::proto::export_ranges::Data{offset, std::move(*bytes)};
      auto sending = send_item(msg.tx, std::move(item));
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
      offset = piece_end;
    } while (offset < end);
  }
  co_return io::Result<void>();
}

}  // namespace

asio::awaitable<void> export_ranges(HashContext ctx, api::proto::Msg<api::proto::ExportRangesRequest> msg) {
  log::trace(kLog, "{}", log::lazy([&] { return api::proto::debug_string(msg.inner); }));
  auto loading = load(ctx);
  co_await std::move(loading);
  // The size is only for the trace line; a blob whose size cannot be read fails below.
  io::Result<uint64_t> size = current_size(ctx);
  log::trace(kLog, "exporting ranges: {} {} size={}", msg.inner.hash.to_hex(), byte_ranges_debug(msg.inner.ranges),
             size ? std::to_string(*size) : std::string("?"));
  auto sending = send_ranges(ctx, msg);
  io::Result<void> result = co_await std::move(sending);
  if (!result) {
    api::proto::ExportRangesItem item = api::proto::export_ranges::Failed{std::move(result.error())};
    auto failing = msg.tx.send(std::move(item));
    // When the failure was a closed channel this send fails as well, so its result is dropped.
    static_cast<void>(co_await std::move(failing));
  }
}

}  // namespace kivo::blobs::store::fs
