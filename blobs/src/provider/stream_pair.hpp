#pragma once
// One accepted request stream as the serving side holds it (`StreamPair`), and the two ends a
// request handler works on once the request has been read and admitted: `ProgressWriter` (get,
// get-many, observe: the send half with byte counts) and `ProgressReader` (push: the receive
// half). Both own the request's `RequestTracker`, so the consumer's update stream ends when they
// are dropped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blobs/src/provider/events.hpp"
#include "blobs/src/util/stream.hpp"

namespace kivo::blobs::provider {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The counts of a request that is answered with data.
struct WriterContext {
  events::RequestTracker tracker;
  Clock::time_point t0;
  uint64_t other_bytes_read = 0;
  uint64_t payload_bytes_written = 0;  // leaf data
  uint64_t other_bytes_written = 0;    // size headers, parent pairs, observe items
  // The blob whose stored data failed its hash check during the export, if one did.
  std::optional<Hash> changed{};

  events::TransferStats stats() const;
};

// The counts of a push: what it sends is not counted.
struct ReaderContext {
  events::RequestTracker tracker;
  Clock::time_point t0;
  uint64_t other_bytes_read = 0;

  events::TransferStats stats() const;
};

// The send half of a request with its counts. Small pieces (size headers, parent pairs) are
// gathered and go out with the next large write or `flush`, so the stream is not woken for every
// 8 or 64 bytes; large pieces are handed over as they are, without a copy.
class ProgressWriter {
public:
  ProgressWriter(std::unique_ptr<SendStream> writer, WriterContext context)
      : writer_(std::move(writer)), context(std::move(context)) {}

  // Queues `bytes` to go out before the next shared write or flush.
  void write_small(std::span<const uint8_t> bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
  // Writes what is queued, then `data` (its storage shared with the stream).
  asio::awaitable<io::Result<void>> write_shared(Bytes data);
  // Writes what is queued.
  asio::awaitable<io::Result<void>> flush();
  // Drops what is queued (the stream is about to be reset).
  void discard_pending() { pending_.clear(); }

  SendStream& stream() { return *writer_; }

  // Reports the end of the request to the tracker with this writer's statistics.
  asio::awaitable<void> transfer_completed();
  asio::awaitable<void> transfer_aborted();

private:
  std::unique_ptr<SendStream> writer_;
  std::vector<uint8_t> pending_;

public:
  WriterContext context;
};

class ProgressReader {
public:
  ProgressReader(std::unique_ptr<RecvStream> reader, ReaderContext context)
      : reader_(std::move(reader)), context(std::move(context)) {}

  RecvStream& stream() { return *reader_; }

  asio::awaitable<void> transfer_completed();
  asio::awaitable<void> transfer_aborted();

private:
  std::unique_ptr<RecvStream> reader_;

public:
  ReaderContext context;
};

// One accepted bidirectional stream, before its request is read.
struct StreamPair {
  std::unique_ptr<RecvStream> reader;
  std::unique_ptr<SendStream> writer;
  events::EventSender events;
  Clock::time_point t0;
  uint64_t other_bytes_read = 0;  // request bytes read so far
  uint64_t connection_id = 0;
  // The stream's index among the peer's bidirectional streams (QUIC stream id >> 2).
  uint64_t request_id = 0;

  // For get, get-many and observe: checks that the requester sent nothing after its request
  // ("unexpected data" otherwise), then drops the receive half.
  asio::awaitable<io::Result<ProgressWriter>> into_writer(events::RequestTracker tracker) &&;
  // For push: drops the send half unwritten.
  ProgressReader into_reader(events::RequestTracker tracker) &&;
};

}  // namespace kivo::blobs::provider
