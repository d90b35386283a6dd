#pragma once
// Helpers of the stream, protocol and get tests: running coroutines to completion on one
// io_context, seeded blobs with their outboards, and the verified-stream answer that a serving
// side gives to a get request.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "blobs/src/hash.hpp"
#include "blobs/src/hashseq.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/util/stream.hpp"
#include "tree/src/io/mixed.hpp"
#include "tree/src/io/outboard.hpp"

// ASSERT_TRUE for coroutines that return awaitable<void>: gtest's ASSERT macros `return`, which a
// coroutine cannot.
#define KIVO_CO_ASSERT(cond)                                  \
  do {                                                        \
    if (!(cond)) {                                            \
      ADD_FAILURE() << "assertion failed: " << #cond;         \
      co_return;                                              \
    }                                                         \
  } while (0)

namespace kivo::blobs::test {

namespace asio = boost::asio;

inline std::vector<uint8_t> seeded_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Starts `task` on `io`; the future gives its result (or its exception) once `io` has run.
template <class T> std::future<T> spawn(asio::io_context& io, asio::awaitable<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future);
}

// Runs `io` until every task on it has ended, then gives the result of `task`. Rethrows what the
// task threw.
template <class T> T run(asio::io_context& io, asio::awaitable<T> task) {
  auto result = spawn(io, std::move(task));
  io.run();
  io.restart();
  return result.get();
}

// A blob with its pre-order outboard, as a serving side stores it.
struct TestBlob {
  std::vector<uint8_t> data;
  tree::PreOrderMemOutboard outboard;

  explicit TestBlob(std::vector<uint8_t> bytes)
      : data(std::move(bytes)), outboard(tree::PreOrderMemOutboard::create(data)) {}
  Hash hash() const { return Hash(outboard.root().bytes); }
  uint64_t size() const { return data.size(); }

  // The blob's answer on the wire: the 8-byte size, then the verified stream of `ranges`.
  std::vector<uint8_t> encode(const ChunkRanges& ranges) const {
    std::vector<uint8_t> out;
    auto r = tree::encode_ranges_validated(tree::VecBytesReader(data), outboard, ranges, out);
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
};

// What a serving side holds.
class TestBlobs {
public:
  const TestBlob& add(std::vector<uint8_t> data) {
    TestBlob blob(std::move(data));
    Hash h = blob.hash();
    return blobs_.insert_or_assign(h, std::move(blob)).first->second;
  }
  // A hash sequence of `children` (added too), stored as a blob; returns its hash.
  Hash add_hash_seq(const std::vector<std::vector<uint8_t>>& children) {
    std::vector<Hash> hashes;
    for (const auto& c : children) hashes.push_back(add(c).hash());
    HashSeq seq = HashSeq::from_iter(hashes);
    return add(seq.bytes().to_vector()).hash();
  }
  const TestBlob* find(const Hash& h) const {
    auto it = blobs_.find(h);
    return it == blobs_.end() ? nullptr : &it->second;
  }

  // The whole answer to a get, as the serving side writes it: the selected blobs in request
  // order, each as its size and verified stream. Stops at the first blob it does not have and
  // at the first index past the end of the hash sequence.
  std::vector<uint8_t> answer(const GetRequest& request) const {
    std::vector<uint8_t> out;
    std::optional<HashSeq> children;
    auto iter = request.ranges.iter_non_empty_infinite();
    while (auto item = iter.next()) {
      Hash h = request.hash;
      if (item->index > 0) {
        if (!children) {
          const TestBlob* root = find(request.hash);
          if (!root) break;
          auto seq = HashSeq::try_from(Bytes(root->data));
          if (!seq) break;
          children = std::move(*seq);
        }
        auto child = children->get(item->index - 1);
        if (!child) break;
        h = *child;
      }
      const TestBlob* blob = find(h);
      if (!blob) break;
      auto bytes = blob->encode(*item->ranges);
      out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
  }

private:
  std::map<Hash, TestBlob> blobs_;
};

// Writes `bytes` in pieces of `piece` bytes, so that readers see them arrive bit by bit.
inline asio::awaitable<io::Result<void>> send_in_pieces(SendStream& send, const std::vector<uint8_t>& bytes,
                                                        size_t piece = 1000) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    size_t n = std::min(piece, bytes.size() - at);
    auto r = co_await send.send_bytes(Bytes::copy_from(std::span(bytes).subspan(at, n)));
    if (!r) co_return r;
  }
  co_return io::Result<void>{};
}

}  // namespace kivo::blobs::test
