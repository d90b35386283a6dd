/*
 * Builds whole reads on the one virtual `read`, which may return fewer bytes than asked.
 * `recv_bytes` and `recv_exact` loop over it, the first treating the end of the stream as a short
 * result, the second as an error. The message readers below add size limits on top, and use
 * one-byte exact reads to probe for the end or take in a varint.
 */
#include "blobs/src/util/stream.hpp"

#include <algorithm>
#include <vector>

namespace kivo::blobs {

namespace {

// First buffer of `recv_bytes`; it doubles as bytes arrive, up to the caller's limit.
constexpr size_t kInitialReadBuffer = 16 * 1024;

}  // namespace

asio::awaitable<io::Result<Bytes>> RecvStream::recv_bytes(size_t n) {
  std::vector<uint8_t> buf(std::min(n, kInitialReadBuffer));
  size_t filled = 0;
  while (filled < n) {
    // Growing only when full keeps the span given to `read` non-empty; an empty one would yield 0
    // and pass for the end. With `n` = 40000 the sizes go 16384, 32768, 40000.
    if (filled == buf.size()) buf.resize(std::min(n, buf.size() * 2));
    auto got = co_await read(std::span<uint8_t>(buf).subspan(filled));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    filled += *got;
  }
  buf.resize(filled);
  co_return Bytes(std::move(buf));
}

asio::awaitable<io::Result<void>> RecvStream::recv_exact(std::span<uint8_t> buffer) {
  size_t filled = 0;
  // An empty buffer succeeds without touching the stream, even at its end.
  while (filled < buffer.size()) {
    auto got = co_await read(buffer.subspan(filled));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (*got == 0)
      co_return io::fail(filled == 0 ? io::ErrorKind::UnexpectedEof : io::ErrorKind::InvalidData);
    filled += *got;
  }
  co_return io::Result<void>{};
}

asio::awaitable<io::Result<Bytes>> RecvStream::recv_bytes_exact(size_t n) {
  std::vector<uint8_t> buf(n);
  auto r = co_await recv_exact(buf);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return Bytes(std::move(buf));
}

io::Error invalid_message(CompactError error) {
  return io::Error(io::ErrorKind::InvalidData, {}, AnyError(std::move(error)));
}

asio::awaitable<io::Result<void>> expect_eof(RecvStream& stream) {
  uint8_t byte;
  auto r = co_await stream.recv_exact(std::span<uint8_t>(&byte, 1));
  if (r) co_return io::fail(io::ErrorKind::InvalidData, "unexpected data");
  if (r.error().kind() == io::ErrorKind::UnexpectedEof) co_return io::Result<void>{};
  co_return std::unexpected(std::move(r.error()));
}

asio::awaitable<io::Result<Bytes>> read_to_end_bytes(RecvStream& stream, size_t max_size) {
  auto bytes = co_await stream.recv_bytes(max_size);
  if (!bytes) co_return bytes;
  // `recv_bytes` stops at `max_size` without looking further, so only this extra read tells a
  // message of exactly `max_size` bytes from a longer one.
  if (auto end = co_await expect_eof(stream); !end) co_return std::unexpected(std::move(end.error()));
  co_return bytes;
}

asio::awaitable<io::Result<Bytes>> read_length_prefixed_bytes(RecvStream& stream, size_t max_size) {
  // A u64 varint has at most 10 bytes, and the tenth carries only bit 63: a tenth byte above 1
  // would lose its high bits (or ask for an eleventh byte), so it is refused like the compact
  // decoder refuses it.
  constexpr unsigned kMaxBytes = 10;
  uint64_t length = 0;
  for (unsigned i = 0;; ++i) {
    if (i == kMaxBytes) co_return io::fail(io::ErrorKind::InvalidData, "Varint is too large for u64");
    uint8_t byte;
    // One byte at a time, so nothing of the body is consumed with the prefix. Each is its own
    // exact read, so an end between two prefix bytes is also UnexpectedEof.
    auto r = co_await stream.recv_exact(std::span<uint8_t>(&byte, 1));
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (i == kMaxBytes - 1 && byte > 1)
      co_return io::fail(io::ErrorKind::InvalidData, "Varint is too large for u64");
    // Low seven bits first: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    length |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) break;
  }
  if (length > max_size) co_return io::fail(io::ErrorKind::InvalidData, "length prefix too large");
  co_return co_await stream.recv_bytes(static_cast<size_t>(length));
}

}  // namespace kivo::blobs
