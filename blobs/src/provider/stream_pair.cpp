/*
 * Turns an accepted stream pair into the one half its request needs and moves the tracker, start
 * time and request byte count into that half's context. On the sending side, small pieces queue up
 * in `pending_` and leave ahead of shared data. Neither `flush` nor `write_shared` touches the
 * counters, so the code that writes must keep `context` current before the end is reported.
 */
#include "blobs/src/provider/stream_pair.hpp"

#include <utility>

namespace kivo::blobs::provider {

namespace {

// Steady clock: a change of the system time cannot distort the duration.
std::chrono::nanoseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
}

}  // namespace

events::TransferStats WriterContext::stats() const {
  return events::TransferStats{payload_bytes_written, other_bytes_written, other_bytes_read, since(t0)};
}

events::TransferStats ReaderContext::stats() const { return events::TransferStats{0, 0, other_bytes_read, since(t0)}; }

asio::awaitable<io::Result<void>> ProgressWriter::flush() {
  if (pending_.empty()) co_return io::Result<void>();
  // Emptied before the wait, so a failed write leaves nothing queued to be sent twice.
  Bytes batch(std::exchange(pending_, {}));
  auto writing = writer_->send_bytes(std::move(batch));
  auto written = co_await std::move(writing);
  co_return written;
}

asio::awaitable<io::Result<void>> ProgressWriter::write_shared(Bytes data) {
  if (!pending_.empty()) {
    // One buffer for the gathered header and pairs and the leaf after them would mean copying
    // the leaf; two writes keep the leaf shared.
    auto flushing = flush();
    // With a 64-byte pair queued and a 16384-byte leaf, 64 bytes go first; if that fails, the leaf
    // is not sent.
    auto flushed = co_await std::move(flushing);
    if (!flushed) co_return flushed;
  }
  auto writing = writer_->send_bytes(std::move(data));
  auto written = co_await std::move(writing);
  co_return written;
}

asio::awaitable<void> ProgressWriter::transfer_completed() {
  auto reporting = context.tracker.transfer_completed(context.stats());
  co_await std::move(reporting);
}

asio::awaitable<void> ProgressWriter::transfer_aborted() {
  auto reporting = context.tracker.transfer_aborted(context.stats(), context.changed);
  co_await std::move(reporting);
}

asio::awaitable<void> ProgressReader::transfer_completed() {
  auto reporting = context.tracker.transfer_completed(context.stats());
  co_await std::move(reporting);
}

asio::awaitable<void> ProgressReader::transfer_aborted() {
  auto reporting = context.tracker.transfer_aborted(context.stats());
  co_await std::move(reporting);
}

asio::awaitable<io::Result<ProgressWriter>> StreamPair::into_writer(events::RequestTracker tracker) && {
  // On failure both halves stay in the pair, but the tracker, taken by value, is dropped.
  auto checking = expect_eof(*reader);
  auto ended = co_await std::move(checking);
  if (!ended) co_return std::unexpected(std::move(ended.error()));
  reader.reset();
  WriterContext context{.tracker = std::move(tracker), .t0 = t0, .other_bytes_read = other_bytes_read};
  co_return ProgressWriter(std::move(writer), std::move(context));
}

ProgressReader StreamPair::into_reader(events::RequestTracker tracker) && {
  // No end-of-stream check here: the pushed data follows the request on this stream.
  writer.reset();
  ReaderContext context{std::move(tracker), t0, other_bytes_read};
  return ProgressReader(std::move(reader), std::move(context));
}

}  // namespace kivo::blobs::provider
