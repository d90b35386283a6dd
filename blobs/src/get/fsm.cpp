/*
 * Runs the requesting side of a get as a chain of states, each consumed by the call that yields
 * the next. The request goes out on a new stream, then each blob passes through start, header,
 * content and end, and the closing state reports the statistics. The receive stream and `Misc`
 * (start time, counters, range iterator) move along the chain, so one state at a time owns them.
 * The iterator decides which blob comes next, while the caller supplies each child's hash or stops
 * early.
 */
#include "blobs/src/get/fsm.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/log/log.hpp"

namespace kivo::blobs::get {

std::string RequestCounters::debug_string() const {
  return fmt::format(
      "RequestCounters {{ payload_bytes_written: {}, other_bytes_written: {}, payload_bytes_read: {}, "
      "other_bytes_read: {} }}",
      payload_bytes_written, other_bytes_written, payload_bytes_read, other_bytes_read);
}

std::string Stats::debug_string() const {
  return fmt::format("Stats {{ counters: {}, elapsed: {} }}", counters.debug_string(), elapsed);
}

namespace fsm {

namespace {

kivo::log::Target kLog{"oruk_blobs::get::fsm"};

// Size header of every blob in the response.
constexpr uint64_t kSizeHeaderBytes = 8;
// A parent pair on the wire.
constexpr uint64_t kParentBytes = 64;

}  // namespace

std::optional<std::pair<uint64_t, ChunkRanges>> RangesIter::next() {
  auto item = inner_->iter.next();
  if (!item) return std::nullopt;
  // The ranges are copied out, so the pair stays usable after the iterator moves on.
  return std::pair<uint64_t, ChunkRanges>(item->index, *item->ranges);
}

// ---- AtInitial ----

asio::awaitable<std::expected<AtConnected, InitialNextError>> AtInitial::next() && {
  // The state is moved into the coroutine's parameter. An awaitable starts only when awaited, and
  // by then the object `next` was called on may be gone; the other asynchronous steps do the same.
  return run(std::move(*this));
}

asio::awaitable<std::expected<AtConnected, InitialNextError>> AtInitial::run(AtInitial self) {
  // Taken before the stream is opened, so the elapsed time includes the opening.
  auto start = Clock::now();
  auto streams = co_await self.connection_->open_stream_pair();
  if (!streams) co_return std::unexpected(InitialNextError::open(std::move(streams.error())));
  co_return AtConnected(std::move(*streams), std::move(self.request_), self.counters_, start);
}

// ---- AtConnected ----

asio::awaitable<std::expected<ConnectedNext, ConnectedNextError>> AtConnected::next() && {
  return run(std::move(*this));
}

asio::awaitable<std::expected<ConnectedNext, ConnectedNextError>> AtConnected::run(AtConnected self) {
  kivo::log::trace(kLog, "sending request");
  // The type byte of a get, then the body; counted first so a huge request is never built.
  const size_t length = 1 + compact::encoded_size(self.request_);
  // The type byte counts towards the limit, and a message of exactly the limit still passes.
  if (length > kMaxMessageSize) co_return std::unexpected(ConnectedNextError::request_too_big());
  std::vector<uint8_t> bytes;
  bytes.reserve(length);
  bytes.push_back(static_cast<uint8_t>(RequestType::Get));
  compact::encode_into(self.request_, bytes);

  auto written = co_await self.streams_.send->send_bytes(Bytes(std::move(bytes)));
  if (!written) co_return std::unexpected(ConnectedNextError::write(std::move(written.error())));
  // Must precede the creation of `Misc` below, which takes over the counters for the remaining
  // states.
  self.counters_.other_bytes_written += length;
  // The serving side reads the request up to the end of the stream.
  auto finished = co_await self.streams_.send->finish();
  if (!finished) co_return std::unexpected(ConnectedNextError::write(std::move(finished.error())));
  self.streams_.send.reset();

  const Hash root = self.request_.hash;
  auto misc = std::make_unique<Misc>(self.start_, self.counters_, std::move(self.request_.ranges));
  auto first = misc->ranges_iter.next();
  auto recv = std::move(self.streams_.recv);
  // Nothing was requested, so no blob is read and the closing state expects the stream to end at
  // once.
  if (!first) co_return ConnectedNext(AtClosing(std::move(misc), std::move(recv), true));
  auto [index, ranges] = std::move(*first);
  // Index 0 is the root, whose hash the request holds. When the root itself is not requested the
  // first index is higher, and the caller must supply that child's hash to `AtStartChild::next`.
  if (index == 0) co_return ConnectedNext(AtStartRoot(std::move(recv), std::move(misc), root, std::move(ranges)));
  co_return ConnectedNext(AtStartChild(std::move(recv), std::move(misc), index, std::move(ranges)));
}

// ---- AtStartRoot, AtStartChild ----

AtBlobHeader AtStartRoot::next() && {
  return AtBlobHeader(std::move(recv_), std::move(misc_), hash_, 0, std::move(ranges_));
}

AtBlobHeader AtStartChild::next(const Hash& hash) && {
  return AtBlobHeader(std::move(recv_), std::move(misc_), hash, index_, std::move(ranges_));
}

// Stopping here can leave requested blobs unread on the stream, so the closing state is told not
// to look for its end.
AtClosing AtStartChild::finish() && { return AtClosing(std::move(misc_), std::move(recv_), false); }

// ---- AtBlobHeader ----

asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> AtBlobHeader::next() && {
  return run(std::move(*this));
}

asio::awaitable<std::expected<std::pair<AtBlobContent, uint64_t>, AtBlobHeaderNextError>> AtBlobHeader::run(
    AtBlobHeader self) {
  uint8_t header[kSizeHeaderBytes];
  auto read = co_await self.recv_->recv_exact(header);
  if (!read) {
    if (read.error().kind() == io::ErrorKind::UnexpectedEof) co_return std::unexpected(AtBlobHeaderNextError::not_found());
    co_return std::unexpected(AtBlobHeaderNextError::read(std::move(read.error())));
  }
  uint64_t size = 0;
  // Little-endian: the bytes 00 04 followed by six zeros give 4 << 8 = 1024. The cast comes first
  // because shifts reach 56 bits, too far for an int.
  for (size_t i = 0; i < kSizeHeaderBytes; ++i) size |= static_cast<uint64_t>(header[i]) << (8 * i);
  self.misc_->counters.other_bytes_read += kSizeHeaderBytes;
  // The size is only the sender's claim at this point; it sets the shape of the tree that the
  // decoder works through. The decoder also takes over the stream until the blob ends.
  Decoder decoder(tree::Blake3Cv(self.hash_.as_bytes()), std::move(self.ranges_), tree::ChunkTree(size, tree::kBlockSize),
                  RecvStreamReader::owned(std::move(self.recv_)));
  co_return std::pair<AtBlobContent, uint64_t>(
      AtBlobContent(std::move(decoder), std::move(self.misc_), self.hash_, self.index_), size);
}

// ---- AtBlobContent ----

asio::awaitable<BlobContentNext> AtBlobContent::next() && { return run(std::move(*this)); }

asio::awaitable<BlobContentNext> AtBlobContent::run(AtBlobContent self) {
  auto item = co_await self.decoder_.next();
  if (!item) {
    // Takes the stream back from the decoder, since the next blob's header follows on it.
    auto recv = std::move(self.decoder_).into_reader().into_owned();
    co_return BlobContentNext(AtEndBlob(std::move(recv), std::move(self.misc_), self.hash_, self.index_));
  }
  if (!*item) {
    auto error = DecodeError::from(item->error());
    // A failure is delivered as an item together with the state, so it is up to the caller to
    // stop, as `run_drain` does.
    co_return BlobContentNext(BlobContentMore{std::move(self), std::unexpected(std::move(error))});
  }
  // Counted before `self` is moved into the result, since `misc_` goes with it. A leaf adds its
  // data length as payload; a parent adds 64 to the other bytes.
  if (auto* leaf = std::get_if<tree::Leaf>(&**item)) self.misc_->counters.payload_bytes_read += leaf->data.size();
  else self.misc_->counters.other_bytes_read += kParentBytes;
  tree::TreeContentItem content = std::move(**item);
  co_return BlobContentNext(BlobContentMore{std::move(self), std::move(content)});
}

asio::awaitable<std::expected<AtEndBlob, DecodeError>> AtBlobContent::drain() && {
  return run_drain(std::move(*this), nullptr);
}

asio::awaitable<std::expected<std::pair<AtEndBlob, std::vector<uint8_t>>, DecodeError>>
AtBlobContent::concatenate_into_vec() && {
  return run_concatenate(std::move(*this));
}

asio::awaitable<std::expected<std::pair<AtEndBlob, std::vector<uint8_t>>, DecodeError>>
AtBlobContent::run_concatenate(AtBlobContent self) {
  std::vector<uint8_t> data;
  // `data` lives in this coroutine's frame, so the pointer stays valid while the drain is
  // suspended. If the drain fails, the bytes gathered so far are dropped.
  auto end = co_await run_drain(std::move(self), &data);
  if (!end) co_return std::unexpected(std::move(end.error()));
  co_return std::pair<AtEndBlob, std::vector<uint8_t>>(std::move(*end), std::move(data));
}

asio::awaitable<std::expected<AtEndBlob, DecodeError>> AtBlobContent::run_drain(AtBlobContent self,
                                                                                std::vector<uint8_t>* out) {
  for (;;) {
    BlobContentNext next = co_await run(std::move(self));
    if (auto* end = std::get_if<AtEndBlob>(&next)) co_return std::move(*end);
    auto& more = std::get<BlobContentMore>(next);
    if (!more.item) co_return std::unexpected(std::move(more.item.error()));
    // Leaves are appended in order of arrival without regard to their offsets, so ranges with a
    // gap come out joined together. Parents carry no content and are skipped.
    if (out)
      if (auto* leaf = std::get_if<tree::Leaf>(&*more.item)) out->insert(out->end(), leaf->data.begin(), leaf->data.end());
    // `run` consumed `self`, so it must be refilled before the next round.
    self = std::move(more.next);
  }
}

// ---- AtEndBlob ----

EndBlobNext AtEndBlob::next() && {
  auto item = misc_->ranges_iter.next();
  // Every requested blob has been read by now, so the closing state may check that nothing
  // follows.
  if (!item) return EndBlobNext(AtClosing(std::move(misc_), std::move(recv_), true));
  auto [index, ranges] = std::move(*item);
  return EndBlobNext(AtStartChild(std::move(recv_), std::move(misc_), index, std::move(ranges)));
}

// ---- AtClosing ----

asio::awaitable<std::expected<Stats, AtClosingNextError>> AtClosing::next() && { return run(std::move(*this)); }

asio::awaitable<std::expected<Stats, AtClosingNextError>> AtClosing::run(AtClosing self) {
  if (self.check_extra_data_) {
    uint8_t byte;
    // Here a failed read is the good outcome: an end of stream means nothing was left, while a
    // byte that arrives is surplus.
    auto read = co_await self.recv_->recv_exact(std::span<uint8_t>(&byte, 1));
    if (read) {
      // The request is complete and verified; what the peer adds is ignored.
      kivo::log::error(kLog, "Unexpected extra data at the end of the stream");
    } else if (read.error().kind() != io::ErrorKind::UnexpectedEof) {
      co_return std::unexpected(AtClosingNextError::read(std::move(read.error())));
    }
  }
  self.recv_.reset();
  // The clock is read after the end check, so the elapsed time covers the wait for the peer to end
  // the stream.
  co_return Stats{self.misc_->counters, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - self.misc_->start)};
}

}  // namespace fsm
}  // namespace kivo::blobs::get
