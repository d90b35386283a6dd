// Outboards: layout and bytes, the fast hashing pass against the plain post-order algorithm,
// loading pairs, the positional readers and the file writer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "tests/tree/fixtures.hpp"
#include "tree/src/io/outboard.hpp"
#include "tree/src/iter.hpp"

namespace kivo::tree {
namespace {

using test::hex;
using test::random_bytes;

// The outboard as the post-order walk defines it, one group at a time.
std::pair<Blake3Cv, std::vector<uint8_t>> plain_outboard(std::span<const uint8_t> data) {
  ChunkTree tree(data.size(), 4);
  std::vector<uint8_t> ob(tree.outboard_size());
  std::vector<Blake3Cv> stack;
  auto it = tree.post_order_chunks_iter();
  uint64_t pos = 0;
  while (auto c = it.next()) {
    if (auto* l = std::get_if<LeafChunk>(&*c)) {
      stack.push_back(HashMode::hash_subtree(l->start_chunk.value, data.subspan(pos, l->size), l->is_root));
      pos += l->size;
    } else {
      auto& p = std::get<ParentChunk>(*c);
      Blake3Cv r = stack.back(); stack.pop_back();
      Blake3Cv left = stack.back(); stack.pop_back();
      uint64_t at = *tree.pre_order_offset(p.node) * 64;
      std::memcpy(ob.data() + at, left.data(), 32);
      std::memcpy(ob.data() + at + 32, r.data(), 32);
      stack.push_back(HashMode::parent_cv(left, r, p.is_root));
    }
  }
  return {stack.back(), ob};
}

struct Fd {
  int fd;
  explicit Fd(const std::filesystem::path& p, int flags = O_RDWR | O_CREAT | O_TRUNC) : fd(::open(p.c_str(), flags, 0600)) {}
  ~Fd() { if (fd >= 0) ::close(fd); }
};

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Outboard, BytesOf16385) {
  auto data = random_bytes(16385, 1);
  auto ob = PreOrderMemOutboard::create(data);
  ASSERT_EQ(ob.data().size(), 64u);
  auto left = test::ref::subtree(0, std::span(data).first(16384), false);
  auto right = test::ref::subtree(16, std::span(data).subspan(16384), false);
  EXPECT_EQ(hex(ob.data()), hex(left) + hex(right));
  EXPECT_EQ(hex(HashMode::parent_cv(left, right, true)), hex(blake3(data)));
  EXPECT_EQ(ob.root(), blake3(data));
  auto pair = ob.load(TreeNode(15));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ((*pair)->left, left);
  EXPECT_EQ((*pair)->right, right);
}

TEST(Outboard, ThreeGroupsLayout) {
  auto data = random_bytes(3 * 16384 - 7, 2);
  auto ob = PreOrderMemOutboard::create(data);
  ASSERT_EQ(ob.data().size(), 128u);
  std::span<const uint8_t> d(data);
  auto g0 = test::ref::subtree(0, d.first(16384), false);
  auto g1 = test::ref::subtree(16, d.subspan(16384, 16384), false);
  auto g2 = test::ref::subtree(32, d.subspan(32768), false);
  auto n15 = test::ref::parent(g0, g1, false);
  EXPECT_EQ(hex(std::span(ob.data()).first(64)), hex(n15) + hex(g2));       // root pair first
  EXPECT_EQ(hex(std::span(ob.data()).subspan(64)), hex(g0) + hex(g1));      // then node 15
}

TEST(Outboard, SmallBlobsHaveNone) {
  for (size_t n : {0, 1, 16384}) {
    auto data = random_bytes(n, 3);
    auto ob = PreOrderMemOutboard::create(data);
    EXPECT_TRUE(ob.data().empty());
    EXPECT_EQ(ob.root(), blake3(data));
    auto pair = ob.load(TreeNode(15));
    ASSERT_TRUE(pair);
    EXPECT_FALSE(pair->has_value());
  }
}

TEST(Outboard, LoadHalfLeafAndEighthGroup) {
  auto seven = PreOrderMemOutboard::create(random_bytes(7 * 16384, 4));
  EXPECT_FALSE(seven.load(TreeNode(111))->has_value());
  auto data = random_bytes(7 * 16384 + 5, 4);
  auto eight = PreOrderMemOutboard::create(data);
  auto pair = eight.load(TreeNode(111));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ(hex((*pair)->left) + hex((*pair)->right), hex(std::span(eight.data()).subspan(384, 64)));
  // A truncated outboard fails the load of pairs past its end.
  PreOrderMemOutboard cut(eight.root(), eight.tree(), std::vector<uint8_t>(eight.data().begin(), eight.data().begin() + 400));
  auto bad = cut.load(TreeNode(111));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(bad.error().message(), "failed to fill whole buffer");
}

// The batched pass gives the same root and bytes as the plain algorithm, across batch edges
// (64 groups per batch) and short last groups, in memory, from a reader and into a file.
TEST(Outboard, FastPassMatchesPlainWalk) {
  kivo::test::TempDir dir;
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{16384}, uint64_t{16385}, uint64_t{3 * 16384},
                        uint64_t{64 * 16384}, uint64_t{64 * 16384 + 1}, uint64_t{65 * 16384},
                        uint64_t{127 * 16384 + 5}, uint64_t{200 * 16384 + 100}}) {
    auto data = random_bytes(size, size);
    auto [want_root, want] = plain_outboard(data);
    ASSERT_EQ(want_root, blake3(data));

    std::vector<uint8_t> mem(want.size());
    EXPECT_EQ(compute_outboard(data, 4, mem), want_root) << size;
    EXPECT_EQ(mem, want) << size;

    std::vector<uint8_t> vec;
    VecOutboardWriter vw(vec);
    auto root = compute_outboard(MemReadAt(data), size, 4, vw);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, want_root);
    EXPECT_EQ(vec, want) << size;

    auto path = dir / "ob";
    {
      Fd out(path);
      FdOutboardWriter fw(out.fd);
      auto r = compute_outboard(MemReadAt(data), size, 4, fw);
      ASSERT_TRUE(r);
    }
    EXPECT_EQ(read_file(path), want) << size;
  }
}

// An outboard larger than the file writer's window: late ancestor pairs land before the window
// and are written on their own.
TEST(Outboard, FileWriterBeyondItsWindow) {
  kivo::test::TempDir dir;
  auto data = random_bytes(1500 * 16384 + 77, 9);
  auto [root, want] = plain_outboard(data);
  ASSERT_GT(want.size(), 64u * 1024);
  auto src = dir / "data";
  std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  Fd in(src, O_RDONLY);
  Fd out(dir / "ob");
  FdOutboardWriter fw(out.fd);
  auto got = compute_outboard(FdReadAt(in.fd), data.size(), 4, fw);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, root);
  EXPECT_EQ(read_file(dir / "ob"), want);
  // The file form of the outboard loads the same pairs.
  PreOrderOutboard<FdReadAt> file_ob(root, ChunkTree(data.size(), 4), FdReadAt(out.fd));
  auto pair = file_ob.load(TreeNode(15));
  ASSERT_TRUE(pair && *pair);
  EXPECT_EQ(hex((*pair)->left) + hex((*pair)->right),
            hex(std::span(want).subspan(*ChunkTree(data.size(), 4).pre_order_offset(TreeNode(15)) * 64, 64)));
}

// Pieces of the window's size or more go straight to the file, after what the window holds, and
// pairs written later (before or after them) still land where they belong.
TEST(Outboard, FileWriterTakesLargePiecesWhole) {
  kivo::test::TempDir dir;
  auto want = random_bytes(300 * 1024, 4);
  Fd out(dir / "ob");
  FdOutboardWriter fw(out.fd);
  auto piece = [&](size_t at, size_t len) { return fw.write_at(at, std::span(want).subspan(at, len)); };
  ASSERT_TRUE(piece(0, 640));                   // buffered
  ASSERT_TRUE(piece(640, 128 * 1024));          // whole, after the buffered bytes
  ASSERT_TRUE(piece(640 + 128 * 1024, 64));     // buffered again
  ASSERT_TRUE(piece(640 + 128 * 1024 + 64, 300 * 1024 - 640 - 128 * 1024 - 64 - 64 * 1024));
  ASSERT_TRUE(piece(300 * 1024 - 64 * 1024, 64 * 1024));  // exactly the window: whole
  ASSERT_TRUE(piece(64, 64));                   // before everything: at once
  ASSERT_TRUE(fw.finish());
  EXPECT_EQ(read_file(dir / "ob"), want);
}

// Hashing large blobs on several threads gives the same bytes as one thread.
TEST(Outboard, ParallelPassMatchesSinglePass) {
  for (uint64_t size : {uint64_t{1025 * 16384}, uint64_t{2049 * 16384 + 3}}) {
    auto data = random_bytes(size, size);
    ChunkTree tree(size, 4);
    std::vector<uint8_t> one(tree.outboard_size()), many(tree.outboard_size());
    Blake3Cv root = compute_outboard(data, 4, one);
    for (unsigned threads : {2u, 3u, 8u}) {
      std::fill(many.begin(), many.end(), 0);
      EXPECT_EQ(compute_outboard_parallel(data, 4, many, threads), root) << size;
      EXPECT_EQ(many, one) << size << " threads " << threads;
      std::fill(many.begin(), many.end(), 0);
      auto from_reads = compute_outboard_parallel(MemReadAt(data), size, 4, many, threads);
      ASSERT_TRUE(from_reads);
      EXPECT_EQ(*from_reads, root);
      EXPECT_EQ(many, one) << size << " threads " << threads;
    }
    EXPECT_EQ(root, blake3(data));
    // A source that ends early fails whichever thread meets the end.
    auto cut = compute_outboard_parallel(MemReadAt(std::span(data).first(size / 2)), size, 4, many, 4);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), io::ErrorKind::UnexpectedEof);
  }
}

// The parallel pass tells every group once and in data order, from one thread at a time, around
// the 16 MiB task boundaries (a task of 1024 groups, one group more, a short last group, a lone
// last chunk), and its outboard and root stay those of one thread.
TEST(Outboard, ParallelPassTellsEveryGroupInOrder) {
  constexpr uint64_t kGroup = 16384, kTask = 1024 * kGroup;
  for (uint64_t size : {kTask - 1, kTask, kTask + 1, kTask + kGroup, kTask + kGroup + 1, 2 * kTask + 1025,
                        3 * kTask - 1}) {
    auto data = random_bytes(size, size + 1);
    ChunkTree tree(size, 4);
    std::vector<uint8_t> one(tree.outboard_size()), many(tree.outboard_size());
    Blake3Cv root = compute_outboard(data, 4, one);
    for (unsigned threads : {1u, 3u, 8u}) {
      std::vector<uint64_t> seen;
      std::atomic<int> inside{0};
      bool overlapped = false;
      auto r = compute_outboard_parallel(MemReadAt(data), size, 4, many, threads, [&](ChunkNum c) -> io::Result<void> {
        if (inside.fetch_add(1) != 0) overlapped = true;
        seen.push_back(c.value);
        inside.fetch_sub(1);
        return {};
      });
      ASSERT_TRUE(r) << size;
      EXPECT_EQ(*r, root) << size << " threads " << threads;
      EXPECT_EQ(many, one) << size << " threads " << threads;
      EXPECT_FALSE(overlapped);
      std::vector<uint64_t> want;
      for (uint64_t g = 0; g < tree.blocks(); ++g) want.push_back(g * 16);
      EXPECT_EQ(seen, want) << size << " threads " << threads;
    }
  }
}

// A progress failure on any thread stops the parallel pass and is its result; a read failure wins
// over nothing told.
TEST(Outboard, ParallelPassProgressFailure) {
  constexpr uint64_t size = 4 * 1024 * 16384 + 7;
  auto data = random_bytes(size, 9);
  std::vector<uint8_t> ob(ChunkTree(size, 4).outboard_size());
  uint64_t told = 0;
  auto r = compute_outboard_parallel(MemReadAt(data), size, 4, ob, 4, [&](ChunkNum c) -> io::Result<void> {
    if (c.value >= 1500 * 16) return io::fail(io::ErrorKind::BrokenPipe, "progress receiver gone");
    ++told;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), io::ErrorKind::BrokenPipe);
  EXPECT_EQ(told, 1500u);

  // Nothing past a failed read is told: the groups before it may be, the rest are not.
  std::vector<uint64_t> seen;
  auto cut = compute_outboard_parallel(MemReadAt(std::span(data).first(size / 2)), size, 4, ob, 4,
                                       [&](ChunkNum c) -> io::Result<void> {
                                         seen.push_back(c.value);
                                         return {};
                                       });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), io::ErrorKind::UnexpectedEof);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i * 16);
  EXPECT_LE(seen.size() * 16384, size / 2);
}

TEST(Outboard, ShortSourceFails) {
  auto data = random_bytes(40000, 5);
  std::vector<uint8_t> ob;
  VecOutboardWriter w(ob);
  auto r = compute_outboard(MemReadAt(std::span(data).first(30000)), data.size(), 4, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
}

TEST(Outboard, ProgressPerGroupAndItsFailure) {
  auto data = random_bytes(40000, 6);
  std::vector<uint64_t> seen;
  std::vector<uint8_t> ob;
  VecOutboardWriter w(ob);
  auto r = compute_outboard(MemReadAt(data), data.size(), 4, w, [&](ChunkNum c) -> io::Result<void> {
    seen.push_back(c.value);
    return {};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (std::vector<uint64_t>{0, 16, 32}));

  seen.clear();
  VecOutboardWriter w0(ob);
  ASSERT_TRUE(compute_outboard(MemReadAt({}), 0, 4, w0, [&](ChunkNum c) -> io::Result<void> {
    seen.push_back(c.value);
    return {};
  }));
  EXPECT_EQ(seen, (std::vector<uint64_t>{0}));

  VecOutboardWriter w2(ob);
  auto failed = compute_outboard(MemReadAt(data), data.size(), 4, w2, [&](ChunkNum) -> io::Result<void> {
    return io::fail(io::ErrorKind::BrokenPipe, "progress receiver gone");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), io::ErrorKind::BrokenPipe);
}

TEST(ReadBytesAt, SharedBytes) {
  Bytes b = Bytes::copy_from(std::string_view("0123456789"));
  SharedBytesReader r(b);
  auto past = r.read_bytes_at(8, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(past.error().message(), "Read past end of buffer");
  EXPECT_FALSE(r.read_bytes_at(UINT64_MAX, 2));
  auto tail = r.read_bytes_at(8, 2);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->as_string_view(), "89");
  EXPECT_EQ(tail->data(), b.data() + 8);  // no copy
}

TEST(ReadBytesAt, VectorAndFile) {
  auto data = random_bytes(5000, 8);
  VecBytesReader v(data);
  EXPECT_EQ(v.read_bytes_at(4000, 1000)->to_vector(), std::vector<uint8_t>(data.begin() + 4000, data.end()));
  auto past = v.read_bytes_at(4500, 1000);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "failed to fill whole buffer");
  EXPECT_EQ(v.read_bytes_at(6000, 0)->size(), 0u);

  kivo::test::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  Fd f(dir / "f", O_RDONLY);
  FdBytesReader fr(f.fd);
  EXPECT_EQ(fr.read_bytes_at(1, 4999)->to_vector(), std::vector<uint8_t>(data.begin() + 1, data.end()));
  EXPECT_EQ(fr.read_bytes_at(4999, 2).error().kind(), io::ErrorKind::UnexpectedEof);
  FdBytesReader closed(-1);
  EXPECT_EQ(closed.read_bytes_at(0, 1).error().os_error(), EBADF);
}

// Interrupted reads are retried; short reads continue where they stopped.
TEST(ReadBytesAt, ExactReadRetriesInterruptions) {
  struct Flaky final : ReadAt {
    mutable int calls = 0;
    io::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> buf) const override {
      if (++calls % 2 == 1) return io::fail(io::ErrorKind::Interrupted);
      buf[0] = static_cast<uint8_t>(offset);
      return 1;
    }
  } flaky;
  uint8_t out[4];
  ASSERT_TRUE(read_exact_at(flaky, 10, std::span<uint8_t>(out, 4)));
  EXPECT_EQ(out[0], 10);
  EXPECT_EQ(out[3], 13);
}

}  // namespace
}  // namespace kivo::tree
