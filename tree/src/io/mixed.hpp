#pragma once
// The verified-stream encoder: turns a stored blob (data and pre-order outboard) and a chunk range
// set into the items of a verified stream, checking everything it reads against the blob's hash
// first, so that damaged storage is never sent as valid data.
//
// `ValidatedEncoder` is the pull-based core (no I/O of its own besides the positional reads);
// `traverse_ranges_validated` drives it into an asynchronous sender.
#include <concepts>
#include <deque>
#include <expected>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include "tree/src/io/items.hpp"
#include "tree/src/io/outboard.hpp"
#include "tree/src/iter.hpp"

namespace kivo::tree {

// Items of one blob's export: `EncodedSize`, then parents and leaves in stream order, then
// `EncodedDone`, or `EncodeError` in place of the part that failed its check or could not be
// read (nothing of that part is emitted, nothing after it). Then nullopt.
//
// Reads through `data` and `outboard`, which must outlive the encoder. Not movable: the walk
// borrows the encoder's own copy of the ranges.
class ValidatedEncoder {
public:
  ValidatedEncoder(const ReadBytesAt& data, const Outboard& outboard, ChunkRanges ranges);
  ValidatedEncoder(const ValidatedEncoder&) = delete;
  ValidatedEncoder& operator=(const ValidatedEncoder&) = delete;

  std::optional<EncodedItem> next();

private:
  enum class State : uint8_t { Size, Walk, Finished };
  std::optional<EncodedItem> step();
  EncodedItem fail(EncodeError e);

  const ReadBytesAt& data_;
  const Outboard& outboard_;
  ChunkTree tree_;
  ChunkRanges ranges_;  // cut to the blob's size; the walk borrows it
  std::optional<PreOrderPartialChunkIterRef> walk_;
  // Expected values of the subtrees still to come; top = the next item's.
  boost::container::small_vector<Blake3Cv, 10> expected_;
  // Items of a checked, partly selected group not handed out yet.
  std::deque<EncodedItem> pending_;
  State state_ = State::Size;
};

// Runs the whole export into a byte vector in wire form (sizes, pairs, leaf data). Returns the
// encode error if the export ended with one (the bytes before it are in `out`).
std::expected<void, EncodeError> encode_ranges_validated(const ReadBytesAt& data,
                                                         const Outboard& outboard,
                                                         ChunkRanges ranges,
                                                         std::vector<uint8_t>& out);

namespace mixed {

// The encoder's sink: `send` waits for room and fails with the sink's own error when the other
// side is gone.
template <class S>
concept Sender = requires(S& s, EncodedItem item) {
  typename S::Error;
  { s.send(std::move(item)) } -> std::same_as<boost::asio::awaitable<std::expected<void, typename S::Error>>>;
};

}  // namespace mixed

// Sends `EncodedSize`, the checked items and then `EncodedDone` (or `EncodeError`) to `sender`.
// Stops at the first failed send and returns that error; nothing more is attempted. `data`,
// `outboard` and `sender` must stay alive until the returned awaitable completes.
template <mixed::Sender S>
boost::asio::awaitable<std::expected<void, typename S::Error>> traverse_ranges_validated(
    const ReadBytesAt& data, const Outboard& outboard, ChunkRanges ranges, S& sender) {
  ValidatedEncoder encoder(data, outboard, std::move(ranges));
  while (auto item = encoder.next()) {
    auto sent = co_await sender.send(std::move(*item));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
  }
  co_return std::expected<void, typename S::Error>{};
}

}  // namespace kivo::tree
