/*
 * Turns bytes held in one request, or arriving as pieces, into an ImportEntry and reports progress
 * on the way. Both tasks run inside a log span and finish with hand_over, whatever the result.
 * Data past the inline limits is wrapped as a stream of one piece and so takes the path of a real
 * stream: get_import_source pulls the pieces, a Collector gathers them where needed, and
 * hash_import makes the entry. The progress sender is lent by reference to these steps and moved
 * away only at the hand-over.
 */
#include "blobs/src/store/fs/import/import_bytes.hpp"

#include <utility>
#include <variant>
#include <vector>

#include <boost/container/static_vector.hpp>

#include "base/log/log.hpp"
#include "blobs/src/store/fs/import/hand_over.hpp"
#include "blobs/src/store/fs/import/outboard.hpp"
#include "tree/src/io/outboard.hpp"

namespace kivo::blobs::store::fs::import {

namespace proto = api::proto;

namespace {

log::Target kLog{"oruk_blobs::store::fs::import"};

// An update other than ImportBytesUpdate ends the stream normally, while a closed channel is an
// error, so a stream cut short cannot pass for a complete one.
class UpdateStream final : public PieceStream {
public:
  explicit UpdateStream(mpsc::Receiver<proto::ImportByteStreamUpdate> rx) : rx_(std::move(rx)) {}
  asio::awaitable<io::Result<std::optional<Bytes>>> next() override {
    auto recv = rx_.recv();
    std::optional<proto::ImportByteStreamUpdate> update = co_await std::move(recv);
    if (!update) co_return io::fail(io::ErrorKind::UnexpectedEof, "byte stream ended without its end marker");
    if (auto* piece = std::get_if<proto::ImportBytesUpdate>(&*update)) co_return std::move(piece->data);
    co_return std::nullopt;
  }

private:
  mpsc::Receiver<proto::ImportByteStreamUpdate> rx_;
};

// The data of an `ImportBytes` request past the inline limits, as a stream of one piece.
class OnePiece final : public PieceStream {
public:
  explicit OnePiece(Bytes data) : data_(std::move(data)) {}
  asio::awaitable<io::Result<std::optional<Bytes>>> next() override {
    // The first call gives the data, even if it is empty, and leaves nullopt behind, so the second
    // call reports the end.
    co_return std::exchange(data_, std::nullopt);
  }

private:
  std::optional<Bytes> data_;
};

// The collecting state of `get_import_source`: in memory until the total passes the inline data
// limit, then in a temporary file.
class Collector {
public:
  Collector(mpsc::Sender<proto::AddProgressItem>& tx, const Options& options) : tx_(tx), options_(options) {}

  // Counts the piece into size_ first, so a piece for the file belongs at size_ minus its own
  // length. With a limit of 16000, pieces of 10000 and 5000 stay in the buffer; one of 3000 makes
  // 18000 and spills, landing at offset 15000 behind the buffer; a further 2000 makes 20000 and is
  // written at 18000.
  asio::awaitable<io::Result<void>> add(Bytes piece) {
    size_ += piece.size();
    if (file_) {
      if (auto w = file_->write_all_at(size_ - piece.size(), piece); !w) co_return w;
      // Waiting for room here lets a slow requester hold back the collecting, and one that has
      // gone away ends it.
      proto::AddProgressItem item = proto::add_progress::Copying{size_};
      auto sent = co_await send_progress(tx_, std::move(item));
      co_return sent;
    }
    if (size_ <= options_.inline_.max_inline_data) {
      buffer_.insert(buffer_.end(), piece.begin(), piece.end());
      proto::AddProgressItem item = proto::add_progress::Copying{size_};
      // A dropped item does little harm, as each later one carries the whole running total.
      co_return offer_progress(tx_, std::move(item));
    }
    co_return spill(piece);
  }

  // Moves the file or buffer out, so the collector is spent afterwards. An open file decides the
  // kind of source, since the buffer is emptied once it has been spilled.
  ImportSource finish() && {
    if (file_) return ImportSource(TempFileSource{std::move(path_), std::move(*file_), size_});
    return ImportSource(MemorySource{Bytes(std::move(buffer_))});
  }

private:
  io::Result<void> spill(const Bytes& piece) {
    path_ = options_.path.temp_file_name();
    log::trace(kLog, "writing to temp file: \"{}\"", path_.string());
    // The name is fresh (128 random bits), so creating without truncating finds no old bytes.
    auto opened = File::open_rw(path_);
    if (!opened) return std::unexpected(std::move(opened.error()));
    file_ = std::move(*opened);
    if (auto w = file_->write_all_at(0, buffer_); !w) return w;
    if (auto w = file_->write_all_at(buffer_.size(), piece); !w) return w;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity for the
    // rest of the import.
    std::vector<uint8_t>().swap(buffer_);
    return {};
  }

  // Both references must outlive the collector, which lives in the frame of get_import_source and
  // borrows that function's own arguments.
  mpsc::Sender<proto::AddProgressItem>& tx_;
  const Options& options_;
  uint64_t size_ = 0;
  std::vector<uint8_t> buffer_;
  std::filesystem::path path_;
  std::optional<File> file_;
};

asio::awaitable<void> run_import_bytes(proto::Msg<proto::ImportBytesRequest> msg, std::shared_ptr<const TaskContext> ctx) {
  io::Result<ImportEntry> result = io::fail(io::ErrorKind::Other);
  if (ctx->options->is_inlined_all(msg.inner.data.size())) {
    auto run = import_bytes_tiny_impl(msg.inner, msg.tx);
    result = co_await std::move(run);
  } else {
    // Lent by reference to the coroutine below, so it has to stay in this frame until that has
    // been awaited.
    OnePiece pieces(msg.inner.data);
    auto run = import_byte_stream_impl(msg.inner.format, msg.inner.scope, msg.tx, pieces, *ctx->options);
    result = co_await std::move(run);
  }
  auto done = hand_over(std::move(result), std::move(msg.tx), std::move(msg.span), ctx->internal);
  co_await std::move(done);
}

asio::awaitable<void> run_import_byte_stream(proto::Msg<proto::ImportByteStreamRequest> msg,
                                             std::shared_ptr<const TaskContext> ctx) {
  // Takes just the receiver out of msg; the sender stays there for the progress items and the
  // hand-over.
  auto pieces = into_stream(std::move(msg.rx));
  auto run = import_byte_stream_impl(msg.inner.format, msg.inner.scope, msg.tx, *pieces, *ctx->options);
  io::Result<ImportEntry> result = co_await std::move(run);
  auto done = hand_over(std::move(result), std::move(msg.tx), std::move(msg.span), ctx->internal);
  co_await std::move(done);
}

}  // namespace

std::unique_ptr<PieceStream> into_stream(mpsc::Receiver<proto::ImportByteStreamUpdate> rx) {
  return std::make_unique<UpdateStream>(std::move(rx));
}

// Looks two pieces ahead, because only the second answer tells whether the first piece is the
// whole data and can be used without a Collector.
asio::awaitable<io::Result<ImportSource>> get_import_source(PieceStream& pieces,
                                                            mpsc::Sender<proto::AddProgressItem>& tx,
                                                            const Options& options) {
  auto first_next = pieces.next();
  auto first = co_await std::move(first_next);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // A stream that ends at once is a valid import of zero bytes, not an error.
  if (!*first) co_return ImportSource(MemorySource{Bytes()});
  auto second_next = pieces.next();
  auto second = co_await std::move(second_next);
  if (!second) co_return std::unexpected(std::move(second.error()));
  // A lone piece above the limit falls through to the collector, which spills on its first add:
  // the empty buffer writes nothing and the piece goes to offset 0.
  if (!*second && (*first)->size() <= options.inline_.max_inline_data)
    co_return ImportSource(MemorySource{std::move(**first)});

  Collector collector(tx, options);
  boost::container::static_vector<Bytes, 2> look_ahead{std::move(**first)};
  bool more = second->has_value();
  if (more) look_ahead.push_back(std::move(**second));
  for (Bytes& piece : look_ahead) {
    auto add = collector.add(std::move(piece));
    auto added = co_await std::move(add);
    if (!added) co_return std::unexpected(std::move(added.error()));
  }
  // Skipped when the second answer was already the end, since a PieceStream must not be asked
  // again after it.
  while (more) {
    auto next = pieces.next();
    auto piece = co_await std::move(next);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) break;
    auto add = collector.add(std::move(**piece));
    auto added = co_await std::move(add);
    if (!added) co_return std::unexpected(std::move(added.error()));
  }
  co_return std::move(collector).finish();
}

asio::awaitable<io::Result<ImportEntry>> import_bytes_tiny_impl(const proto::ImportBytesRequest& req,
                                                                mpsc::Sender<proto::AddProgressItem>& tx) {
  proto::AddProgressItem total = proto::add_progress::TotalSize{req.data.size()};
  auto sent_size = co_await send_progress(tx, std::move(total));
  if (!sent_size) co_return std::unexpected(std::move(sent_size.error()));
  proto::AddProgressItem copied = proto::add_progress::Copied{};
  auto sent_copied = co_await send_progress(tx, std::move(copied));
  if (!sent_copied) co_return std::unexpected(std::move(sent_copied.error()));

  // No outboard bytes means there is no tree to keep, so the hash is taken straight from the data
  // and the outboard stays empty.
  if (raw_outboard_size(req.data.size()) == 0) {
    ImportEntry entry{Hash::make(req.data.span()), req.format, req.scope, ImportSource(MemorySource{req.data}), Bytes()};
    co_return entry;
  }
  auto outboard = tree::PreOrderMemOutboard::create(req.data.span(), tree::kBlockSize);
  // Read the root before the next statement moves the outboard's data out.
  Hash hash(outboard.root().bytes);
  ImportEntry entry{hash, req.format, req.scope, ImportSource(MemorySource{req.data}),
                    Bytes(std::move(outboard).into_data())};
  co_return entry;
}

asio::awaitable<io::Result<ImportEntry>> import_byte_stream_impl(BlobFormat format, Scope scope,
                                                                 mpsc::Sender<proto::AddProgressItem>& tx,
                                                                 PieceStream& pieces, const Options& options) {
  auto collect = get_import_source(pieces, tx, options);
  auto source = co_await std::move(collect);
  if (!source) co_return std::unexpected(std::move(source.error()));
  // The total is known only once the stream has ended, so this item follows the Copying items. The
  // size must also be read before the source is moved into hash_import.
  proto::AddProgressItem total = proto::add_progress::TotalSize{source->size()};
  auto sent_size = co_await send_progress(tx, std::move(total));
  if (!sent_size) co_return std::unexpected(std::move(sent_size.error()));
  proto::AddProgressItem copied = proto::add_progress::Copied{};
  auto sent_copied = co_await send_progress(tx, std::move(copied));
  if (!sent_copied) co_return std::unexpected(std::move(sent_copied.error()));
  auto hashing = hash_import(std::move(*source), format, scope, options, tx);
  io::Result<ImportEntry> hashed = co_await std::move(hashing);
  co_return hashed;
}

asio::awaitable<void> import_bytes(proto::Msg<proto::ImportBytesRequest> msg, std::shared_ptr<const TaskContext> ctx) {
  // Takes the length now, because the next statement moves msg away.
  log::Span span = log::info_span(kLog, "import_bytes", log::kv("data", msg.inner.data.size()));
  auto run = log::instrument(std::move(span), run_import_bytes(std::move(msg), std::move(ctx)));
  co_await std::move(run);
}

asio::awaitable<void> import_byte_stream(proto::Msg<proto::ImportByteStreamRequest> msg,
                                         std::shared_ptr<const TaskContext> ctx) {
  log::Span span = log::info_span(kLog, "import_byte_stream");
  auto run = log::instrument(std::move(span), run_import_byte_stream(std::move(msg), std::move(ctx)));
  co_await std::move(run);
}

}  // namespace kivo::blobs::store::fs::import
