#pragma once
// Outboards: the stored parents of a blob's tree, kept apart from its data, in pre-order. For a
// tree of n groups they are exactly (n - 1) * 64 bytes, no header: the pair of the parent whose
// pre-order offset is k sits at bytes [64k, 64k + 64), left value first. The root is not in it;
// it is the blob's hash.
//
// Also here: the positional-read interfaces the encoder and validator read through, and the
// hashing pass that computes a blob's root and outboard in one sequential read.
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "tree/src/chunk_tree.hpp"
#include "tree/src/hash.hpp"

namespace kivo::tree {

// ---- positional reads ----

// Reads up to buf.size() bytes at `offset`; returns how many were read, 0 at or past the end.
// Implementations may be called from any thread if the object says so.
class ReadAt {
public:
  virtual ~ReadAt() = default;
  virtual io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const = 0;
};

template <class R>
concept PositionalReader = requires(const R& r, uint64_t offset, std::span<uint8_t> buf) {
  { r.read_at(offset, buf) } -> std::same_as<io::Result<size_t>>;
};

// Fills `buf` from `offset`: retries interrupted reads; a read of 0 bytes before the buffer is
// full fails with kind unexpected end of file, "failed to fill whole buffer"; other errors are
// returned unchanged.
template <PositionalReader R>
io::Result<void> read_exact_at(const R& reader, uint64_t offset, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = reader.read_at(offset, buf);
    if (!n) {
      if (n.error().kind() == io::ErrorKind::Interrupted) continue;
      return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) return io::fail(io::ErrorKind::UnexpectedEof, "failed to fill whole buffer");
    offset += *n;
    buf = buf.subspan(*n);
  }
  return {};
}

// Positional reads from a file descriptor the caller keeps open (pread). Safe from any thread.
class FdReadAt final : public ReadAt {
public:
  explicit FdReadAt(int fd) : fd_(fd) {}
  io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;
  int fd() const { return fd_; }

private:
  int fd_;
};

// Positional reads from memory the caller keeps alive.
class MemReadAt final : public ReadAt {
public:
  explicit MemReadAt(std::span<const uint8_t> data) : data_(data) {}
  io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override;

private:
  std::span<const uint8_t> data_;
};

// Exactly `len` bytes at `offset` as shared bytes, or an I/O error. The encoder reads blob data
// through this, one chunk group at a time.
class ReadBytesAt {
public:
  virtual ~ReadBytesAt() = default;
  virtual io::Result<Bytes> read_bytes_at(uint64_t offset, size_t len) const = 0;
};

// A file (descriptor kept open by the caller); "failed to fill whole buffer" past the end.
class FdBytesReader final : public ReadBytesAt {
public:
  explicit FdBytesReader(int fd) : fd_(fd) {}
  io::Result<Bytes> read_bytes_at(uint64_t offset, size_t len) const override;

private:
  FdReadAt fd_;
};

// A byte vector (borrowed); copies; "failed to fill whole buffer" past the end.
class VecBytesReader final : public ReadBytesAt {
public:
  explicit VecBytesReader(std::span<const uint8_t> data) : data_(data) {}
  io::Result<Bytes> read_bytes_at(uint64_t offset, size_t len) const override;

private:
  MemReadAt data_;
};

// Shared bytes: returns slices without copying; "Read past end of buffer" past the end.
class SharedBytesReader final : public ReadBytesAt {
public:
  explicit SharedBytesReader(Bytes data) : data_(std::move(data)) {}
  io::Result<Bytes> read_bytes_at(uint64_t offset, size_t len) const override;

private:
  Bytes data_;
};

// ---- outboards ----

// A blob's root, tree and stored parents. `load` gives the pair of a chunk-level node, none for a
// node without a stored pair (inside a chunk group, or a half leaf), or the reader's I/O error.
class Outboard {
public:
  virtual ~Outboard() = default;
  virtual Blake3Cv root() const = 0;
  virtual ChunkTree tree() const = 0;
  virtual io::Result<std::optional<HashPair>> load(TreeNode node) const = 0;
};

// Loads a node's pair from a pre-order outboard through any positional reader.
template <PositionalReader R>
io::Result<std::optional<HashPair>> load_pre_order_pair(const ChunkTree& tree, const R& reader,
                                                         TreeNode node) {
  auto offset = tree.pre_order_offset(node);
  if (!offset) return std::nullopt;
  uint8_t buf[64];
  if (auto r = read_exact_at(reader, *offset * 64, std::span<uint8_t>(buf, 64)); !r)
    return std::unexpected(std::move(r.error()));
  return parse_hash_pair(std::span<const uint8_t, 64>(buf, 64));
}

// A pre-order outboard read through positional reads (the store's outboard reader, a file).
template <PositionalReader R>
class PreOrderOutboard final : public Outboard {
public:
  PreOrderOutboard(Blake3Cv root, ChunkTree tree, R data)
      : root_(root), tree_(tree), data_(std::move(data)) {}
  Blake3Cv root() const override { return root_; }
  ChunkTree tree() const override { return tree_; }
  io::Result<std::optional<HashPair>> load(TreeNode node) const override {
    return load_pre_order_pair(tree_, data_, node);
  }
  const R& data() const { return data_; }

private:
  Blake3Cv root_;
  ChunkTree tree_;
  R data_;
};

// A pre-order outboard held in memory.
class PreOrderMemOutboard final : public Outboard {
public:
  PreOrderMemOutboard(Blake3Cv root, ChunkTree tree, std::vector<uint8_t> data)
      : root_(root), tree_(tree), data_(std::move(data)) {}
  // Root and outboard of `data`. The root always equals the BLAKE3 hash of the bytes.
  static PreOrderMemOutboard create(std::span<const uint8_t> data, uint8_t block_size = kBlockSize);

  Blake3Cv root() const override { return root_; }
  ChunkTree tree() const override { return tree_; }
  io::Result<std::optional<HashPair>> load(TreeNode node) const override;
  const std::vector<uint8_t>& data() const { return data_; }
  std::vector<uint8_t> into_data() && { return std::move(data_); }

private:
  Blake3Cv root_;
  ChunkTree tree_;
  std::vector<uint8_t> data_;
};

// ---- computing an outboard ----

// Where the hashing pass puts the pairs: positional writes, any order. `finish` is called once
// after the last write.
class OutboardWriter {
public:
  virtual ~OutboardWriter() = default;
  virtual io::Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) = 0;
  virtual io::Result<void> finish() { return {}; }
};

// Writes into a vector, growing it with zero bytes as needed.
class VecOutboardWriter final : public OutboardWriter {
public:
  explicit VecOutboardWriter(std::vector<uint8_t>& out) : out_(out) {}
  io::Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override;

private:
  std::vector<uint8_t>& out_;
};

// Writes to a file descriptor the caller keeps open. The pass writes pairs in post-order at
// pre-order positions, which is nearly sequential; this keeps a 64 KiB window of consecutive
// pairs and writes it in one call, so a 1 GiB blob costs about 70 writes instead of 65536.
// Pairs that land before the window (ancestors finished late) are written at once.
class FdOutboardWriter final : public OutboardWriter {
public:
  explicit FdOutboardWriter(int fd) : fd_(fd) {}
  io::Result<void> write_at(uint64_t offset, std::span<const uint8_t> bytes) override;
  io::Result<void> finish() override { return flush(); }

private:
  io::Result<void> flush();
  int fd_;
  std::vector<uint8_t> buf_;
  uint64_t start_ = 0;  // file offset of buf_[0]; never decreases
};

// Called with the first chunk of each group before the group is read. A failure stops the pass
// and becomes its result.
using HashProgress = std::function<io::Result<void>(ChunkNum)>;

// One sequential pass over `size` bytes of `source` from offset 0: hashes every group, merges
// the values in post-order and writes each pair at its pre-order position. Returns the root.
// A source shorter than `size` fails with unexpected end of file. Runs on the calling thread.
io::Result<Blake3Cv> compute_outboard(const ReadAt& source, uint64_t size, uint8_t block_size,
                                      OutboardWriter& out, const HashProgress& progress = {});

// The same over bytes in memory (or mapped), without copying them. `outboard` must be exactly
// `ChunkTree(data.size(), block_size).outboard_size()` bytes.
Blake3Cv compute_outboard(std::span<const uint8_t> data, uint8_t block_size,
                          std::span<uint8_t> outboard);

// The same on up to `threads` threads (the caller's included) for large blobs: independent
// subtrees of 16 MiB are hashed at once, then joined. The bytes are identical to the
// single-threaded pass; blobs of at most 16 MiB are hashed on the calling thread.
Blake3Cv compute_outboard_parallel(std::span<const uint8_t> data, uint8_t block_size,
                                   std::span<uint8_t> outboard, unsigned threads);
// The same from positional reads (each thread reads its subtrees in 1 MiB pieces), into an
// outboard held in memory. `source` must allow concurrent reads (a file descriptor does).
// `progress` hears the first chunk of every group once, in data order and never from two threads
// at once; on several threads a group is told after it and every group before it are hashed
// (on one thread, before it is read, as above). A progress failure stops the pass and becomes
// its result.
io::Result<Blake3Cv> compute_outboard_parallel(const ReadAt& source, uint64_t size, uint8_t block_size,
                                               std::span<uint8_t> outboard, unsigned threads,
                                               const HashProgress& progress = {});

}  // namespace kivo::tree
