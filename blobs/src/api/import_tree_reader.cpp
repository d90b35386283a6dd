// `Blobs::import_tree_reader`: a verified stream of one blob read from a connection into the store.
#include <array>

#include "base/log/log.hpp"
#include "blobs/src/api/store.hpp"
#include "tree/src/io/fsm.hpp"

namespace kivo::blobs::api {

namespace {

log::Target kLog{"oruk_blobs::api::blobs"};

// Decodes the stream and sends each verified item to the store; the first failure ends it. The
// store only ever receives items the decoder has verified.
asio::awaitable<io::Result<void>> feed(tree::ResponseDecoder<RecvStreamReader>& decoder,
                                       mpsc::Sender<tree::TreeContentItem>& items) {
  for (;;) {
    auto stepping = decoder.next();
    std::optional<tree::DecodeResult> step = co_await std::move(stepping);
    if (!step) co_return io::Result<void>();
    if (!*step) co_return std::unexpected(step->error().to_io_error());
    auto sending = items.send(std::move(**step));
    auto sent = co_await std::move(sending);
    if (!sent) co_return io::fail(io::ErrorKind::BrokenPipe, "the store stopped taking the import");
  }
}

asio::awaitable<RequestResult<void>> import_from(StoreClient client, Hash hash, ChunkRanges ranges, RecvStream& stream) {
  std::array<uint8_t, 8> header{};
  auto reading = stream.recv_exact(header);
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(RequestError::from_io_error(std::move(read.error())));
  uint64_t size = 0;
  for (size_t i = 0; i < 8; ++i) size |= static_cast<uint64_t>(header[i]) << (8 * i);
  if (size == 0) {
    if (hash == Hash::empty()) co_return RequestResult<void>();
    co_return std::unexpected(RequestError::from_io_error(io::Error::other("invalid size for hash")));
  }
  tree::ResponseDecoder<RecvStreamReader> decoder(tree::Blake3Cv(hash.as_bytes()), std::move(ranges),
                                                  tree::ChunkTree(size, tree::kBlockSize),
                                                  RecvStreamReader::borrowed(stream));
  proto::ImportTreeRequest req{hash, size};
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
  auto starting = client.client_streaming(std::move(req), 32);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(RequestError::from_rpc_error(std::move(started.error())));
  auto [items, reply] = std::move(*started);
  // The store only stops taking items early after a failure, which its reply then carries, so
  // the reply is awaited once feeding has ended (the end of the update stream is its cue).
  auto feeding = feed(decoder, items);
  io::Result<void> fed = co_await std::move(feeding);
  { auto done = std::move(items); }
  auto receiving = reply.recv();
  auto answer = co_await std::move(receiving);
  if (!answer)
    co_return std::unexpected(RequestError::from_io_error(
        io::Error(io::ErrorKind::Other, "import reply lost", AnyError(rpc::RpcError::oneshot_recv()))));
  if (!*answer) co_return std::unexpected(RequestError::from_io_error(std::move(answer->error())));
  if (!fed) co_return std::unexpected(RequestError::from_io_error(std::move(fed.error())));
  co_return RequestResult<void>();
}

}  // namespace

asio::awaitable<RequestResult<void>> Blobs::import_tree_reader(Hash hash, ChunkRanges ranges, RecvStream& stream) const {
  return import_from(client_, hash, std::move(ranges), stream);
}

}  // namespace kivo::blobs::api
