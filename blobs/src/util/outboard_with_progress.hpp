#pragma once
// The hashing pass of an import with a progress sink: one sequential read of a blob that yields
// its root and writes its pre-order outboard, telling the sink the first chunk of every chunk
// group (16 KiB) before that group is read. The pass itself is the tree code's
// (`tree::compute_outboard`); this adds the sink and keeps a sink failure apart from an I/O
// failure, so that a caller can tell "the requester went away" from "the file could not be read".
//
// Everything here runs on the calling thread and never waits: the sink must not block.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "tree/src/chunk_tree.hpp"
#include "tree/src/hash.hpp"
#include "tree/src/io/outboard.hpp"

namespace kivo::blobs::util {

// A progress sink of the pass: `send` of a chunk number, failing with the sink's own error.
template <class S>
concept ChunkSink = requires(S& s, tree::ChunkNum chunk) {
  typename S::Error;
  { s.send(chunk) } -> std::same_as<std::expected<void, typename S::Error>>;
};

// The outcome of a pass: an I/O failure (outer), a sink failure (inner), or the root.
template <class E> using InitOutboardResult = io::Result<std::expected<tree::Blake3Cv, E>>;

// Chaining value of the chunk group (or run of chunks) that starts at `start_chunk`, finalised as
// the BLAKE3 hash of the blob when `is_root` (a blob of a single group).
inline tree::Blake3Cv hash_subtree(uint64_t start_chunk, std::span<const uint8_t> data, bool is_root) {
  return tree::HashMode::hash_subtree(start_chunk, data, is_root);
}

// Parent of two chaining values, finalised as the root hash when `is_root`.
inline tree::Blake3Cv parent_cv(const tree::Blake3Cv& left, const tree::Blake3Cv& right, bool is_root) {
  return tree::HashMode::parent_cv(left, right, is_root);
}

// Hashes `size` bytes of `reader` from offset 0 (positional reads of 1 MiB) and writes the
// pre-order outboard into `target`. A reader shorter than `size` fails with unexpected end of
// file; bytes past `size` are never read.
template <ChunkSink Sink>
InitOutboardResult<typename Sink::Error> init_outboard(const tree::ReadAt& reader, uint64_t size,
                                                      tree::OutboardWriter& target, Sink& progress) {
  std::optional<typename Sink::Error> sink_error;
  tree::HashProgress on_group = [&](tree::ChunkNum chunk) -> io::Result<void> {
    auto sent = progress.send(chunk);
    if (sent) return {};
    sink_error.emplace(std::move(sent.error()));
    // Stops the pass; replaced by the sink's error below.
    return io::fail(io::ErrorKind::Other, "progress sink failed");
  };
  auto root = tree::compute_outboard(reader, size, tree::kBlockSize, target, on_group);
  if (sink_error) return std::unexpected(std::move(*sink_error));
  if (!root) return std::unexpected(std::move(root.error()));
  return *root;
}

// The same on up to `threads` threads (the caller's included): subtrees of 16 MiB are read and
// hashed at once, with the same root and outboard bytes as the single-threaded pass. The outboard
// is built in memory and written to `target` in one piece. The sink hears every group once and in
// order, from one thread at a time; on several threads a group is told once it and all before it
// are hashed. `reader` must allow concurrent reads (a file descriptor does).
template <ChunkSink Sink>
InitOutboardResult<typename Sink::Error> init_outboard_parallel(const tree::ReadAt& reader, uint64_t size,
                                                               tree::OutboardWriter& target, Sink& progress,
                                                               unsigned threads) {
  if (threads <= 1) return init_outboard(reader, size, target, progress);
  std::optional<typename Sink::Error> sink_error;
  tree::HashProgress on_group = [&](tree::ChunkNum chunk) -> io::Result<void> {
    auto sent = progress.send(chunk);
    if (sent) return {};
    sink_error.emplace(std::move(sent.error()));
    return io::fail(io::ErrorKind::Other, "progress sink failed");
  };
  std::vector<uint8_t> outboard(tree::ChunkTree(size, tree::kBlockSize).outboard_size());
  auto root = tree::compute_outboard_parallel(reader, size, tree::kBlockSize, outboard, threads, on_group);
  if (sink_error) return std::unexpected(std::move(*sink_error));
  if (!root) return std::unexpected(std::move(root.error()));
  if (!outboard.empty())
    if (auto w = target.write_at(0, outboard); !w) return std::unexpected(std::move(w.error()));
  if (auto f = target.finish(); !f) return std::unexpected(std::move(f.error()));
  return *root;
}

// The same over bytes in memory, hashed where they lie (no read buffer). The sink hears of every
// group before hashing starts: the pass never waits, so nobody can tell the difference.
template <ChunkSink Sink>
InitOutboardResult<typename Sink::Error> init_outboard(std::span<const uint8_t> data, tree::OutboardWriter& target,
                                                      Sink& progress) {
  tree::ChunkTree tree(data.size(), tree::kBlockSize);
  for (uint64_t group = 0; group < tree.blocks(); ++group) {
    auto sent = progress.send(tree::ChunkNum(group << tree::kBlockSize));
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  std::vector<uint8_t> outboard(tree.outboard_size());
  tree::Blake3Cv root = tree::compute_outboard(data, tree::kBlockSize, outboard);
  if (!outboard.empty())
    if (auto w = target.write_at(0, outboard); !w) return std::unexpected(std::move(w.error()));
  if (auto f = target.finish(); !f) return std::unexpected(std::move(f.error()));
  return root;
}

}  // namespace kivo::blobs::util
