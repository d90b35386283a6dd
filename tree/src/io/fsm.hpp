#pragma once
// The verified-stream decoder: reads the stream of one blob (the bytes after its 8-byte size)
// and delivers each parent and leaf only after checking it against the blob's hash. Fed by peers:
// a truncated, reordered or corrupted stream ends in a `DecodeError`; nothing it allocates is
// sized by the peer (leaves are at most one 16 KiB group).
//
// `ResponseDecoderInner` is the I/O-free core: it says how many bytes the next item takes and
// checks them. `ResponseDecoder` drives it from an asynchronous exact reader.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "tree/src/io/items.hpp"
#include "tree/src/iter.hpp"

namespace kivo::tree {

using DecodeResult = std::expected<TreeContentItem, DecodeError>;

class ResponseDecoderInner {
public:
  // `ranges` are cut to `tree.size` here. `tree.block_size` is 4 for every stream the system
  // sends; the size is the one read from the stream's header.
  ResponseDecoderInner(Blake3Cv hash, ChunkRanges ranges, ChunkTree tree);

  // Moves to the next expected item and returns how many bytes it takes (64 for a parent, the
  // leaf's size for a leaf), or nullopt when every expected item has been read.
  std::optional<size_t> next_read();
  // Checks the bytes read for the item announced by `next_read` (or the read's failure). An end
  // of stream before the item (kind unexpected end of file) is `ParentNotFound` /
  // `LeafNotFound`; any other failure is `Io`. After an error the decoder must not be used.
  DecodeResult accept(io::Result<Bytes> read);

  const Blake3Cv& hash() const { return hash_; }
  const ChunkTree& tree() const { return tree_; }

private:
  Blake3Cv hash_;
  ChunkTree tree_;
  ResponseIter iter_;
  // Values the coming subtrees must hash to; top = the next item's. Starts with the hash.
  boost::container::small_vector<Blake3Cv, 10> expected_;
  std::optional<TreeChunk> current_;
};

// A reader with exact reads: `read_bytes_exact(n)` gives exactly n bytes, or fails with kind
// unexpected end of file when the stream ends before the first byte and kind invalid data when
// it ends inside the read (the QUIC receive-stream reader, an in-memory reader, ...).
template <class R>
concept ExactReader = requires(R& r, size_t n) {
  { r.read_bytes_exact(n) } -> std::same_as<boost::asio::awaitable<io::Result<Bytes>>>;
};

template <ExactReader R>
class ResponseDecoder {
public:
  ResponseDecoder(Blake3Cv hash, ChunkRanges ranges, ChunkTree tree, R reader)
      : inner_(hash, std::move(ranges), tree), reader_(std::move(reader)) {}

  // One step: a verified item, or the error that ends the blob, or nullopt when the blob's
  // stream is complete (the reader then stands right after it; see `into_reader`). The decoder
  // must stay alive until the step completes; after an error it is not used again.
  boost::asio::awaitable<std::optional<DecodeResult>> next() {
    auto n = inner_.next_read();
    if (!n) co_return std::nullopt;
    auto bytes = co_await reader_.read_bytes_exact(*n);
    co_return inner_.accept(std::move(bytes));
  }

  const Blake3Cv& hash() const { return inner_.hash(); }
  const ChunkTree& tree() const { return inner_.tree(); }
  R& reader() { return reader_; }
  R into_reader() && { return std::move(reader_); }

private:
  ResponseDecoderInner inner_;
  R reader_;
};

// An exact reader over bytes in memory, with the end-of-stream rules of a stream reader.
class BytesStreamReader {
public:
  explicit BytesStreamReader(Bytes data) : data_(std::move(data)) {}
  io::Result<Bytes> read_exact_now(size_t n);
  boost::asio::awaitable<io::Result<Bytes>> read_bytes_exact(size_t n) { co_return read_exact_now(n); }
  // What has not been read yet.
  const Bytes& rest() const { return data_; }

private:
  Bytes data_;
};

}  // namespace kivo::tree
