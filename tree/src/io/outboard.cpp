#include "tree/src/io/outboard.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

#include "tree/src/detail/blake3_batch.hpp"
#include "tree/src/iter.hpp"

namespace kivo::tree {

// ---- positional reads ----

io::Result<size_t> FdReadAt::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
  if (n < 0) return std::unexpected(io::Error::from_errno(errno));
  return static_cast<size_t>(n);
}

io::Result<size_t> MemReadAt::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  if (offset >= data_.size()) return 0;
  size_t n = std::min<uint64_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

namespace {

template <class R>
io::Result<Bytes> read_bytes_copy(const R& reader, uint64_t offset, size_t len) {
  if (len == 0) return Bytes();
  std::vector<uint8_t> buf(len);
  if (auto r = read_exact_at(reader, offset, std::span<uint8_t>(buf)); !r)
    return std::unexpected(std::move(r.error()));
  return Bytes(std::move(buf));
}

}  // namespace

io::Result<Bytes> FdBytesReader::read_bytes_at(uint64_t offset, size_t len) const {
  return read_bytes_copy(fd_, offset, len);
}

io::Result<Bytes> VecBytesReader::read_bytes_at(uint64_t offset, size_t len) const {
  return read_bytes_copy(data_, offset, len);
}

io::Result<Bytes> SharedBytesReader::read_bytes_at(uint64_t offset, size_t len) const {
  if (offset > data_.size() || len > data_.size() - offset)
    return io::fail(io::ErrorKind::UnexpectedEof, "Read past end of buffer");
  return data_.slice(static_cast<size_t>(offset), static_cast<size_t>(offset + len));
}

// ---- outboards ----

io::Result<std::optional<HashPair>> PreOrderMemOutboard::load(TreeNode node) const {
  return load_pre_order_pair(tree_, MemReadAt(data_), node);
}

PreOrderMemOutboard PreOrderMemOutboard::create(std::span<const uint8_t> data, uint8_t block_size) {
  ChunkTree tree(data.size(), block_size);
  std::vector<uint8_t> outboard(tree.outboard_size());
  Blake3Cv root = compute_outboard(data, block_size, outboard);
  return PreOrderMemOutboard(root, tree, std::move(outboard));
}

// ---- writers ----

io::Result<void> VecOutboardWriter::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (out_.size() < offset + bytes.size()) out_.resize(offset + bytes.size());
  std::memcpy(out_.data() + offset, bytes.data(), bytes.size());
  return {};
}

namespace {

constexpr size_t kWriteWindow = 64 * 1024;

io::Result<void> pwrite_all(int fd, const uint8_t* p, size_t n, uint64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io::Error::from_errno(errno));
    }
    if (w == 0) return io::fail(io::ErrorKind::WriteZero, "failed to write whole buffer");
    p += w;
    n -= static_cast<size_t>(w);
    offset += static_cast<uint64_t>(w);
  }
  return {};
}

}  // namespace

io::Result<void> FdOutboardWriter::write_at(uint64_t offset, std::span<const uint8_t> bytes) {
  if (offset < start_) return pwrite_all(fd_, bytes.data(), bytes.size(), offset);
  if (bytes.size() >= kWriteWindow) {
    // A whole outboard at once (hashed on several threads): straight to the file.
    if (auto r = flush(); !r) return r;
    start_ = offset + bytes.size();
    return pwrite_all(fd_, bytes.data(), bytes.size(), offset);
  }
  if (offset + bytes.size() - start_ > kWriteWindow) {
    if (auto r = flush(); !r) return r;
    start_ = offset;
  }
  size_t at = static_cast<size_t>(offset - start_);
  // Gaps stay zero until the late ancestor pairs fill them (in the buffer or on disk).
  if (buf_.size() < at + bytes.size()) buf_.resize(at + bytes.size());
  std::memcpy(buf_.data() + at, bytes.data(), bytes.size());
  return {};
}

io::Result<void> FdOutboardWriter::flush() {
  if (buf_.empty()) return {};
  auto r = pwrite_all(fd_, buf_.data(), buf_.size(), start_);
  start_ += buf_.size();
  buf_.clear();
  return r;
}

// ---- the hashing pass ----

namespace {

// Groups hashed per batch: 64 groups = 1 MiB, the read size of an import. Enough to keep the
// 16 SIMD lanes busy across many groups; 256 KiB and 512 KiB batches measured no faster.
constexpr uint64_t kBatchGroups = 64;

// Groups [first, end) covered by block-level node s.
std::pair<uint64_t, uint64_t> subtree_groups(const ChunkTree& tree, uint64_t s) {
  uint64_t half = uint64_t{1} << detail::block_level(s);
  uint64_t first = s + 1 - half;
  return {first, std::min(tree.blocks(), s + 1 + half)};
}

// Hashes the subtree under block-level node `s` of a tree of at least two groups: its groups in
// batches, its parents in post-order. `fetch(offset, len)` gives a pointer to the subtree's next
// bytes (asked for in order); `write(offset, pair)` stores a 64-byte pair. Returns the subtree's
// value (the root hash when `s` is the tree's root).
template <class Fetch, class Write>
io::Result<Blake3Cv> hash_subtree_pass(const ChunkTree& tree, uint64_t s, Fetch&& fetch,
                                       Write&& write, const HashProgress& progress) {
  const uint8_t b = tree.block_size;
  const uint64_t group_bytes = tree.chunk_group_bytes();
  auto [next_group, end_group] = subtree_groups(tree, s);
  const uint64_t batch = std::min(kBatchGroups, end_group - next_group);
  std::vector<uint8_t> scratch((batch << b) * 48);
  std::vector<uint8_t> cvs(batch * 32);
  size_t cv_pos = 0, cv_count = 0;
  boost::container::small_vector<Blake3Cv, 10> stack;
  PostOrderChunkIter it(tree, s);
  while (auto item = it.next()) {
    if (std::holds_alternative<LeafChunk>(*item)) {
      // Leaves come in data order, one per group.
      if (cv_pos == cv_count) {
        uint64_t n = std::min(batch, end_group - next_group);
        uint64_t offset = next_group * group_bytes;
        uint64_t len = std::min(n * group_bytes, tree.size - offset);
        if (progress)
          for (uint64_t g = 0; g < n; ++g)
            if (auto r = progress(ChunkNum((next_group + g) << b)); !r)
              return std::unexpected(std::move(r.error()));
        auto p = fetch(offset, static_cast<size_t>(len));
        if (!p) return std::unexpected(std::move(p.error()));
        uint64_t full = len / group_bytes;
        detail::hash_full_groups(*p, static_cast<size_t>(full), next_group << b, b, scratch.data(),
                                 cvs.data());
        if (full < n) {
          // The short last group.
          Blake3Cv cv = HashMode::hash_subtree(
              (next_group + full) << b,
              std::span<const uint8_t>(*p + full * group_bytes, len - full * group_bytes), false);
          std::memcpy(cvs.data() + full * 32, cv.data(), 32);
        }
        cv_pos = 0;
        cv_count = static_cast<size_t>(n);
        next_group += n;
      }
      stack.push_back(Blake3Cv::from_span(std::span<const uint8_t, 32>(cvs.data() + cv_pos * 32, 32)));
      ++cv_pos;
    } else {
      const auto& parent = std::get<ParentChunk>(*item);
      Blake3Cv right = stack.back();
      stack.pop_back();
      Blake3Cv left = stack.back();
      stack.pop_back();
      // Every parent of a post-order walk is stored.
      uint64_t offset = *tree.pre_order_offset(parent.node) * 64;
      uint8_t pair[64];
      std::memcpy(pair, left.data(), 32);
      std::memcpy(pair + 32, right.data(), 32);
      if (auto r = write(offset, pair); !r) return std::unexpected(std::move(r.error()));
      stack.push_back(HashMode::parent_cv(left, right, parent.is_root));
    }
  }
  return stack.back();
}

template <class Fetch, class Write>
io::Result<Blake3Cv> run_pass(const ChunkTree& tree, Fetch&& fetch, Write&& write,
                              const HashProgress& progress) {
  if (tree.blocks() == 1) {
    // One group: no parents; its value, finalised as the root, is the hash.
    if (progress)
      if (auto r = progress(ChunkNum(0)); !r) return std::unexpected(std::move(r.error()));
    auto p = fetch(0, tree.size);
    if (!p) return std::unexpected(std::move(p.error()));
    return HashMode::hash_subtree(0, std::span<const uint8_t>(*p, tree.size), true);
  }
  return hash_subtree_pass(tree, tree.shifted().first, fetch, write, progress);
}

}  // namespace

io::Result<Blake3Cv> compute_outboard(const ReadAt& source, uint64_t size, uint8_t block_size,
                                      OutboardWriter& out, const HashProgress& progress) {
  ChunkTree tree(size, block_size);
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size, kBatchGroups * tree.chunk_group_bytes())));
  auto fetch = [&](uint64_t offset, size_t len) -> io::Result<const uint8_t*> {
    if (auto r = read_exact_at(source, offset, std::span<uint8_t>(buf.data(), len)); !r)
      return std::unexpected(std::move(r.error()));
    return buf.data();
  };
  auto write = [&](uint64_t offset, const uint8_t* pair) {
    return out.write_at(offset, std::span<const uint8_t>(pair, 64));
  };
  auto root = run_pass(tree, fetch, write, progress);
  if (!root) return root;
  if (auto r = out.finish(); !r) return std::unexpected(std::move(r.error()));
  return root;
}

Blake3Cv compute_outboard(std::span<const uint8_t> data, uint8_t block_size,
                          std::span<uint8_t> outboard) {
  ChunkTree tree(data.size(), block_size);
  if (outboard.size() != tree.outboard_size())
    throw std::invalid_argument("compute_outboard: outboard buffer has the wrong size");
  auto fetch = [&](uint64_t offset, size_t) -> io::Result<const uint8_t*> { return data.data() + offset; };
  auto write = [&](uint64_t offset, const uint8_t* pair) -> io::Result<void> {
    std::memcpy(outboard.data() + offset, pair, 64);
    return {};
  };
  return *run_pass(tree, fetch, write, HashProgress{});
}

}  // namespace kivo::tree

namespace kivo::tree {

namespace {

// Subtrees of at most this many groups (16 MiB) are one task; a 1 GiB blob makes 64 of them, so
// the threads stay evenly busy although BLAKE3's split is uneven.
constexpr uint64_t kTaskGroups = 1024;

// Cuts the top of the tree into task subtrees of at most `kTaskGroups` groups, hashes them on
// up to `threads` threads (each task with its own fetch from `make_fetch()`), then joins their
// values up to the root, writing the pairs above them.
template <class MakeFetch>
io::Result<Blake3Cv> parallel_pass(const ChunkTree& tree, std::span<uint8_t> outboard,
                                   unsigned threads, MakeFetch&& make_fetch, const HashProgress& progress) {
  if (outboard.size() != tree.outboard_size())
    throw std::invalid_argument("compute_outboard_parallel: outboard buffer has the wrong size");
  // Each subtree writes only its own pairs, so the tasks never touch the same bytes.
  auto write = [&](uint64_t offset, const uint8_t* pair) -> io::Result<void> {
    std::memcpy(outboard.data() + offset, pair, 64);
    return {};
  };
  if (threads <= 1 || tree.blocks() <= kTaskGroups) return run_pass(tree, make_fetch(), write, progress);

  auto [root, filled] = tree.shifted();
  std::vector<uint64_t> tasks;
  std::function<void(uint64_t)> collect = [&](uint64_t s) {
    auto [first, end] = subtree_groups(tree, s);
    if (end - first <= kTaskGroups || detail::block_level(s) == 0) {
      tasks.push_back(s);
      return;
    }
    collect(detail::left_child(s));
    collect(detail::right_descendant(s, filled));
  };
  collect(root);

  std::vector<io::Result<Blake3Cv>> values(tasks.size(), io::Result<Blake3Cv>(Blake3Cv{}));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  // Tasks are taken left to right, so their groups are in data order. The groups of a task are
  // told once it and every task before it are hashed, one call at a time, so that the listener
  // hears every group once and in order whichever thread finishes first.
  // A thread that finds another telling leaves its task to that one and hashes on: the teller
  // looks again after letting go, so no finished task is left untold.
  std::mutex told_mutex;
  std::vector<std::atomic<bool>> hashed(tasks.size());
  std::atomic<size_t> told{0};
  std::optional<io::Error> progress_error;
  auto tell = [&](size_t i) {
    hashed[i] = true;
    for (;;) {
      std::unique_lock lock(told_mutex, std::try_to_lock);
      if (!lock) return;
      for (; !progress_error && told < tasks.size() && hashed[told]; ++told) {
        auto [first, end] = subtree_groups(tree, tasks[told]);
        for (uint64_t g = first; g < end; ++g) {
          if (auto r = progress(ChunkNum(g << tree.block_size)); !r) {
            progress_error.emplace(std::move(r.error()));
            failed = true;
            break;
          }
        }
      }
      const bool stopped = progress_error.has_value();
      lock.unlock();
      if (stopped || told >= tasks.size() || !hashed[told]) return;
    }
  };
  auto worker = [&] {
    auto fetch = make_fetch();
    for (size_t i; !failed && (i = next.fetch_add(1)) < tasks.size();) {
      values[i] = hash_subtree_pass(tree, tasks[i], fetch, write, HashProgress{});
      if (!values[i]) {
        failed = true;
      } else if (progress) {
        tell(i);
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < std::min<size_t>(threads, tasks.size()); ++t) pool.emplace_back(worker);
    worker();
  }
  for (auto& v : values)
    if (!v) return v;
  if (progress_error) return std::unexpected(std::move(*progress_error));

  size_t taken = 0;
  std::function<Blake3Cv(uint64_t)> join = [&](uint64_t s) -> Blake3Cv {
    if (taken < tasks.size() && tasks[taken] == s) return *values[taken++];
    Blake3Cv left = join(detail::left_child(s));
    Blake3Cv right = join(detail::right_descendant(s, filled));
    uint8_t pair[64];
    std::memcpy(pair, left.data(), 32);
    std::memcpy(pair + 32, right.data(), 32);
    (void)write(*tree.pre_order_offset(tree.chunk_node(s)) * 64, pair);
    return HashMode::parent_cv(left, right, s == root);
  };
  return join(root);
}

}  // namespace

Blake3Cv compute_outboard_parallel(std::span<const uint8_t> data, uint8_t block_size,
                                   std::span<uint8_t> outboard, unsigned threads) {
  auto make_fetch = [&] {
    return [&](uint64_t offset, size_t) -> io::Result<const uint8_t*> { return data.data() + offset; };
  };
  return *parallel_pass(ChunkTree(data.size(), block_size), outboard, threads, make_fetch, HashProgress{});
}

io::Result<Blake3Cv> compute_outboard_parallel(const ReadAt& source, uint64_t size, uint8_t block_size,
                                               std::span<uint8_t> outboard, unsigned threads,
                                               const HashProgress& progress) {
  ChunkTree tree(size, block_size);
  size_t buf_size = static_cast<size_t>(std::min<uint64_t>(size, kBatchGroups * tree.chunk_group_bytes()));
  auto make_fetch = [&] {
    return [&source, buf = std::vector<uint8_t>(buf_size)](uint64_t offset, size_t len) mutable
               -> io::Result<const uint8_t*> {
      if (auto r = read_exact_at(source, offset, std::span<uint8_t>(buf.data(), len)); !r)
        return std::unexpected(std::move(r.error()));
      return buf.data();
    };
  };
  return parallel_pass(tree, outboard, threads, make_fetch, progress);
}

}  // namespace kivo::tree
