#pragma once
// The requesting side of one get request, as an explicit state machine. Each state is a
// move-only value that owns what it needs; each step consumes it (call it on an rvalue) and
// gives the next state or an error. The driver decides what to do with every verified item;
// the machine writes nothing anywhere.
//
//   AtInitial -> AtConnected -> ConnectedNext: AtStartRoot | AtStartChild | AtClosing
//   AtStartRoot -> AtBlobHeader -> (AtBlobContent, size)
//   AtBlobContent -> BlobContentNext: BlobContentMore (an item, or a decode error) | AtEndBlob
//   AtEndBlob -> EndBlobNext: AtStartChild | AtClosing
//   AtStartChild -> next(child hash) -> AtBlobHeader, or finish() -> AtClosing
//   AtClosing -> Stats
//
// The blobs come in request order: the root when its ranges are not empty, then the children in
// index order, skipping indexes with empty ranges. The hash of child k - 1 comes from the driver,
// which knows the hash sequence. A driver may stop in any state by dropping it; dropping closes
// what the state owns (a receive half not read to its end is stopped with code 0). Awaited steps
// can be cancelled with Asio's per-operation cancellation; the state is then gone.
//
// One state machine belongs to one task and one stream; nothing here locks.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "blobs/src/get/error.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/protocol/range_spec.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/util/stream.hpp"
#include "tree/src/io/fsm.hpp"

namespace kivo::blobs::get {

struct RequestCounters {
  // Leaf data written. The requester never writes any.
  uint64_t payload_bytes_written = 0;
  // The encoded request.
  uint64_t other_bytes_written = 0;
  // Leaf data read and verified.
  uint64_t payload_bytes_read = 0;
  // 8 per size header, 64 per parent pair.
  uint64_t other_bytes_read = 0;

  // "RequestCounters { payload_bytes_written: 0, other_bytes_written: 39, ... }"
  std::string debug_string() const;
  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};

struct Stats {
  RequestCounters counters;
  // From just before the stream was opened to the end of the closing step.
  std::chrono::nanoseconds elapsed{0};

  // "Stats { counters: RequestCounters { ... }, elapsed: 1234567ns }"
  std::string debug_string() const;
};

namespace fsm {

using Clock = std::chrono::steady_clock;

// The request's non-empty (index, ranges) pairs in index order. Owns the sequence; the walk
// borrows it, so both live in one heap block that never moves.
class RangesIter {
public:
  explicit RangesIter(ChunkRangesSeq seq) : inner_(std::make_unique<Inner>(std::move(seq))) {}
  std::optional<std::pair<uint64_t, ChunkRanges>> next();

private:
  struct Inner {
    explicit Inner(ChunkRangesSeq s) : seq(std::move(s)), iter(seq) {}
    Inner(const Inner&) = delete;
    Inner& operator=(const Inner&) = delete;
    ChunkRangesSeq seq;
    ChunkRangesSeq::NonEmptyIter iter;  // borrows seq
  };
  std::unique_ptr<Inner> inner_;
};

// What every state after connecting shares, in one heap block passed from state to state.
struct Misc {
  Misc(Clock::time_point start, RequestCounters counters, ChunkRangesSeq ranges)
      : start(start), counters(counters), ranges_iter(std::move(ranges)) {}
  Clock::time_point start;
  RequestCounters counters;
  RangesIter ranges_iter;
};
using MiscBox = std::unique_ptr<Misc>;

class AtConnected;
class AtStartRoot;
class AtStartChild;
class AtBlobHeader;
class AtBlobContent;
class AtEndBlob;
class AtClosing;

// Not connected yet.
class AtInitial {
public:
  AtInitial(std::shared_ptr<GetStreamPair> connection, GetRequest request)
      : connection_(std::move(connection)), request_(std::move(request)) {}

  // Takes the start time and opens a bidirectional stream; a connection failure is `Open`.
  asio::awaitable<std::expected<AtConnected, InitialNextError>> next() &&;

private:
  static asio::awaitable<std::expected<AtConnected, InitialNextError>> run(AtInitial self);
  std::shared_ptr<GetStreamPair> connection_;
  GetRequest request_;
  RequestCounters counters_;
};

// Starts a get on `connection`, with zero counters.
inline AtInitial start(std::shared_ptr<GetStreamPair> connection, GetRequest request) {
  return AtInitial(std::move(connection), std::move(request));
}

using ConnectedNext = std::variant<AtStartRoot, AtStartChild, AtClosing>;

// A stream is open; the request is not sent yet.
class AtConnected {
public:
  // Also the start for a driver that opened the stream itself: `start` is when it began opening.
  AtConnected(StreamPair streams, GetRequest request, RequestCounters counters = {},
              Clock::time_point start = Clock::now())
      : start_(start), streams_(std::move(streams)), request_(std::move(request)), counters_(counters) {}

  // Sends the request and finishes the send half, then looks at the first blob that the request
  // selects: the root (`AtStartRoot`), a child (`AtStartChild`), or none (`AtClosing`, which then
  // checks that the stream ends). A request over 1 MiB encoded is `RequestTooBig`, before
  // anything is written; a failed write or finish is `Write`.
  asio::awaitable<std::expected<ConnectedNext, ConnectedNextError>> next() &&;

  const GetRequest& request() const { return request_; }

private:
  static asio::awaitable<std::expected<ConnectedNext, ConnectedNextError>> run(AtConnected self);
  Clock::time_point start_;
  StreamPair streams_;
  GetRequest request_;
  RequestCounters counters_;
};

// The root blob comes next.
class AtStartRoot {
public:
  AtStartRoot(std::unique_ptr<RecvStream> recv, MiscBox misc, Hash hash, ChunkRanges ranges)
      : recv_(std::move(recv)), misc_(std::move(misc)), hash_(hash), ranges_(std::move(ranges)) {}

  const Hash& hash() const { return hash_; }
  const ChunkRanges& ranges() const { return ranges_; }
  // The header state of the root.
  AtBlobHeader next() &&;

private:
  std::unique_ptr<RecvStream> recv_;
  MiscBox misc_;
  Hash hash_;
  ChunkRanges ranges_;
};

// A child comes next: the blob at request index `index()` (>= 1), child `child_index()` of the
// root's hash sequence.
class AtStartChild {
public:
  AtStartChild(std::unique_ptr<RecvStream> recv, MiscBox misc, uint64_t index, ChunkRanges ranges)
      : recv_(std::move(recv)), misc_(std::move(misc)), index_(index), ranges_(std::move(ranges)) {}

  uint64_t index() const { return index_; }
  uint64_t child_index() const { return index_ - 1; }
  const ChunkRanges& ranges() const { return ranges_; }
  const RequestCounters& counters() const { return misc_->counters; }

  // The header state of the child whose hash is `hash`.
  AtBlobHeader next(const Hash& hash) &&;
  // Ends the request here (the hash sequence has no such child): closing without the
  // end-of-stream check, since the serving side may still be sending or may have stopped.
  AtClosing finish() &&;

private:
  std::unique_ptr<RecvStream> recv_;
  MiscBox misc_;
  uint64_t index_;
  ChunkRanges ranges_;
};

// Before a blob's 8-byte size.
class AtBlobHeader {
public:
  AtBlobHeader(std::unique_ptr<RecvStream> recv, MiscBox misc, Hash hash, uint64_t index, ChunkRanges ranges)
      : recv_(std::move(recv)), misc_(std::move(misc)), hash_(hash), index_(index), ranges_(std::move(ranges)) {}

  const Hash& hash() const { return hash_; }
  uint64_t index() const { return index_; }
  const ChunkRanges& ranges() const { return ranges_; }
  const RequestCounters& counters() const { return misc_->counters; }

  // Reads the size (8 bytes little-endian) and sets up the verifying decoder for the hash, the
  // ranges and that size. The stream ending right here is `NotFound`; any other failure, an end
  // inside the 8 bytes included, is `Read`. The size is the peer's claim; the content proves it.
  asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> next() &&;

private:
  static asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> run(AtBlobHeader self);
  std::unique_ptr<RecvStream> recv_;
  MiscBox misc_;
  Hash hash_;
  uint64_t index_;
  ChunkRanges ranges_;
};

using Decoder = tree::ResponseDecoder<RecvStreamReader>;

struct BlobContentMore;
using BlobContentNext = std::variant<BlobContentMore, AtEndBlob>;

// Inside a blob's verified stream.
class AtBlobContent {
public:
  AtBlobContent(Decoder decoder, MiscBox misc, Hash hash, uint64_t index)
      : decoder_(std::move(decoder)), misc_(std::move(misc)), hash_(hash), index_(index) {}

  const Hash& hash() const { return hash_; }
  uint64_t index() const { return index_; }
  // The size the peer announced (proven once the last chunk verified).
  uint64_t size() const { return decoder_.tree().size; }
  const RequestCounters& counters() const { return misc_->counters; }

  // One verified item (parents add 64 to `other_bytes_read`, leaves their length to
  // `payload_bytes_read`) or the decode error that ends the request, both inside
  // `BlobContentMore`; or `AtEndBlob` once the blob's stream is complete. After an error the
  // driver stops.
  asio::awaitable<BlobContentNext> next() &&;
  // Reads and verifies every remaining item, discarding them.
  asio::awaitable<std::expected<AtEndBlob, DecodeError>> drain() &&;
  // Reads and verifies every remaining item; the leaf data appended in arrival order (parents
  // skipped, offsets not checked). The vector grows with verified data only.
  asio::awaitable<std::expected<std::pair<AtEndBlob, std::vector<uint8_t>>, DecodeError>> concatenate_into_vec() &&;

private:
  static asio::awaitable<BlobContentNext> run(AtBlobContent self);
  // Appends the leaf data to `out` when it is not null; `out` lives in the caller's frame.
  static asio::awaitable<std::expected<AtEndBlob, DecodeError>> run_drain(AtBlobContent self, std::vector<uint8_t>* out);
  static asio::awaitable<std::expected<std::pair<AtEndBlob, std::vector<uint8_t>>, DecodeError>> run_concatenate(
      AtBlobContent self);
  Decoder decoder_;
  MiscBox misc_;
  Hash hash_;
  uint64_t index_;
};

// After a blob.
class AtEndBlob {
public:
  AtEndBlob(std::unique_ptr<RecvStream> recv, MiscBox misc, Hash hash, uint64_t index)
      : recv_(std::move(recv)), misc_(std::move(misc)), hash_(hash), index_(index) {}

  // The blob just read.
  const Hash& hash() const { return hash_; }
  uint64_t index() const { return index_; }
  const RequestCounters& counters() const { return misc_->counters; }

  using Next = std::variant<AtStartChild, AtClosing>;
  // The next selected child (`AtStartChild`), or `AtClosing` with the end-of-stream check.
  Next next() &&;

private:
  std::unique_ptr<RecvStream> recv_;
  MiscBox misc_;
  Hash hash_;
  uint64_t index_;
};
using EndBlobNext = AtEndBlob::Next;

struct BlobContentMore {
  AtBlobContent next;
  std::expected<tree::TreeContentItem, DecodeError> item;
};

// Everything requested was read (or the driver finished early).
class AtClosing {
public:
  AtClosing(MiscBox misc, std::unique_ptr<RecvStream> recv, bool check_extra_data)
      : misc_(std::move(misc)), recv_(std::move(recv)), check_extra_data_(check_extra_data) {}

  const RequestCounters& counters() const { return misc_->counters; }

  // With the check: reads one more byte; the end of the stream is the normal case, a byte is
  // logged at error level ("Unexpected extra data at the end of the stream") and discarded, any
  // other failure is `Read`. Then releases the stream and returns the statistics.
  asio::awaitable<std::expected<Stats, AtClosingNextError>> next() &&;

private:
  static asio::awaitable<std::expected<Stats, AtClosingNextError>> run(AtClosing self);
  MiscBox misc_;
  std::unique_ptr<RecvStream> recv_;
  bool check_extra_data_;
};

}  // namespace fsm
}  // namespace kivo::blobs::get
