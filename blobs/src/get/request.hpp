#pragma once
// Requests built on the fetch state machine.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "blobs/src/get/error.hpp"
#include "blobs/src/get/fsm.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/hashseq.hpp"
#include "blobs/src/util/stream.hpp"

namespace kivo::blobs::get::request {

// The largest hash-sequence root the receive operation accepts: 32 MiB, a million children.
inline constexpr uint64_t kMaxHashSeqSize = 32 * 1024 * 1024;

struct HashSeqAndSizes {
  HashSeq hash_seq;
  // The size of child i, proven by its last chunk; one per entry of `hash_seq`.
  std::shared_ptr<const std::vector<uint64_t>> sizes;
};

// The hash sequence `hash` and the verified size of each of its children, with one small request
// on `connection`: the root whole, and of every child only its last chunk (with the parents on
// the way to it), which proves the child's size. Costs per child: 8 size bytes, 64 per level of
// its tree on the path to the last chunk, and at most 1024 data bytes.
//
// Errors (`GetError`): the step errors of the state machine (`AtBlobHeaderNext` NotFound when the
// peer lacks the root or a child); `BadRequest` when the root's announced size is above
// `max_size` ("size too large"; nothing of it is read; a size equal to `max_size` is read) or its
// data is not a hash sequence; `Decode` when anything fails to verify, for example a wrong
// announced child size. The stream is dropped on every error; the connection stays usable.
// Cancelling the returned operation cancels the request.
asio::awaitable<std::expected<HashSeqAndSizes, GetError>> get_hash_seq_and_sizes(
    std::shared_ptr<GetStreamPair> connection, Hash hash, uint64_t max_size);

// The same, for callers that pass a progress channel: it is accepted and released unused; no
// progress is reported.
asio::awaitable<std::expected<HashSeqAndSizes, GetError>> get_hash_seq_and_sizes(
    std::shared_ptr<GetStreamPair> connection, Hash hash, uint64_t max_size,
    std::optional<mpsc::Sender<uint64_t>> progress);

}  // namespace kivo::blobs::get::request
