// The validated encoder: exact wire bytes, item order, and what it does with damaged storage.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/tree/fixtures.hpp"
#include "tree/src/io/mixed.hpp"

namespace kivo::tree {
namespace {

using test::hex;
using test::random_bytes;
namespace ref = test::ref;

// Checks the encoder from two sides: wire() gives its byte stream as hex, to be set against bytes
// put together from the reference hashes, and items() gives the sequence of items as short tags. A
// Blob holds matching data and outboard; the damage tests pair one intact part with an altered or
// shortened form of the other and expect the error as the last item. The asynchronous traversal
// runs through TestSender and must produce the same bytes as wire().
std::string le64(uint64_t v) {
  uint8_t b[8];
  // Least significant byte first: 16385 is 0x4001 and gives 0140000000000000.
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return hex(std::span<const uint8_t>(b, 8));
}

// A stored blob: its bytes and in-memory outboard.
struct Blob {
  // Must stay declared before outboard: members initialise in declaration order, and the outboard
  // is built from data after d was moved into it.
  std::vector<uint8_t> data;
  PreOrderMemOutboard outboard;
  explicit Blob(std::vector<uint8_t> d) : data(std::move(d)), outboard(PreOrderMemOutboard::create(data)) {}
  std::span<const uint8_t> bytes(uint64_t from, uint64_t len) const { return std::span(data).subspan(from, len); }
  // Reference value of `chunks` chunks from `chunk` on, as a non-root subtree, clipped at the
  // blob's end: in 100000 bytes, sub(64, 64) starts at 65536 and covers the 34464 bytes left. The
  // first chunk must lie inside the blob, or the subtraction wraps.
  Blake3Cv sub(uint64_t chunk, uint64_t chunks) const {
    uint64_t from = chunk * 1024;
    uint64_t len = std::min<uint64_t>(chunks * 1024, data.size() - from);
    return ref::subtree(chunk, bytes(from, len), false);
  }
  // The 64 bytes of a parent as hex, left child first; `half` is the left child's chunk count, and
  // the right child may be shorter.
  std::string pair(uint64_t chunk, uint64_t half) const { return hex(sub(chunk, half)) + hex(sub(chunk + half, half)); }
};

std::string wire(const Blob& b, ChunkRanges ranges) {
  std::vector<uint8_t> out;
  auto r = encode_ranges_validated(VecBytesReader(b.data), b.outboard, std::move(ranges), out);
  EXPECT_TRUE(r) << r.error().message();
  return hex(out);
}

// "S16385", "P15", "P0", "L5120:1024", "E<text>", "D".
std::vector<std::string> items(const ReadBytesAt& data, const Outboard& ob, ChunkRanges ranges) {
  ValidatedEncoder enc(data, ob, std::move(ranges));
  std::vector<std::string> out;
  while (auto item = enc.next()) {
    // The branch is picked at compile time from the item's type. Whatever matches none of the four
    // falls through to "D", so a new kind of item would show up as "D" too.
    std::visit([&](auto& i) {
      using T = std::decay_t<decltype(i)>;
      if constexpr (std::is_same_v<T, EncodedSize>) out.push_back("S" + std::to_string(i.size));
      else if constexpr (std::is_same_v<T, Parent>) out.push_back("P" + std::to_string(i.node.value));
      else if constexpr (std::is_same_v<T, Leaf>) out.push_back("L" + std::to_string(i.offset) + ":" + std::to_string(i.data.size()));
      else if constexpr (std::is_same_v<T, EncodeError>) out.push_back("E" + i.message());
      else out.push_back("D");
    }, *item);
  }
  return out;
}
using V = std::vector<std::string>;

TEST(Encoder, WholeBlobWireBytes) {
  // 17 chunks: a full group of 16 and a second group of one byte, so one parent joins two leaves.
  Blob b(random_bytes(16385, 1));
  EXPECT_EQ(wire(b, ChunkRanges::all()),
            le64(16385) + b.pair(0, 16) + hex(b.bytes(0, 16384)) + hex(b.bytes(16384, 1)));
}

TEST(Encoder, SingleChunkOfOneGroupWireBytes) {
  // The pairs narrow down to chunk 5 by halves: left of 0-7 and 8-15, right of 0-3 and 4-7, left
  // of 4-5 and 6-7, right of 4 and 5.
  Blob b(random_bytes(16384, 2));
  // Inner parents from the group's top down to chunk 5 (levels 3, 2, 1, 0), then its data.
  EXPECT_EQ(wire(b, ChunkRanges::range(ChunkNum(5), ChunkNum(6))),
            le64(16384) + b.pair(0, 8) + b.pair(0, 4) + b.pair(4, 2) + b.pair(4, 1) + hex(b.bytes(5120, 1024)));
  // Inner parents all carry node 0, so these tags cannot tell their levels apart; the wire
  // comparison above does.
  EXPECT_EQ(items(VecBytesReader(b.data), b.outboard, ChunkRanges::range(ChunkNum(5), ChunkNum(6))),
            (V{"S16384", "P0", "P0", "P0", "P0", "L5120:1024", "D"}));
}

TEST(Encoder, SingleChunkOfALargerBlobWireBytes) {
  Blob b(random_bytes(100000, 3));
  // Stored parents 63, 31, 15 on the way to group 1, then the inner parents down to chunk 20.
  EXPECT_EQ(wire(b, ChunkRanges::range(ChunkNum(20), ChunkNum(21))),
            le64(100000) + b.pair(0, 64) + b.pair(0, 32) + b.pair(0, 16) +
            b.pair(16, 8) + b.pair(16, 4) + b.pair(20, 2) + b.pair(20, 1) + hex(b.bytes(20480, 1024)));
  EXPECT_EQ(items(VecBytesReader(b.data), b.outboard, ChunkRanges::range(ChunkNum(20), ChunkNum(21))),
            (V{"S100000", "P63", "P31", "P15", "P0", "P0", "P0", "P0", "L20480:1024", "D"}));
}

TEST(Encoder, ItemsByTable) {
  Blob small(random_bytes(3000, 4));
  // 98 chunks in seven groups, the last of 1696 bytes. The last chunk is 97, so its leaf starts at
  // 97 * 1024 = 99328 and has 672 bytes.
  Blob big(random_bytes(100000, 5));
  Blob empty(std::vector<uint8_t>{});
  struct Row { const Blob* blob; ChunkRanges ranges; V want; };
  for (const auto& row : std::vector<Row>{
           {&big, ChunkRanges{}, {"S100000", "D"}},
           {&small, ChunkRanges::all(), {"S3000", "L0:3000", "D"}},
           {&empty, ChunkRanges::all(), {"S0", "L0:0", "D"}},
           {&big, ChunkRanges::all(),
            {"S100000", "P63", "P31", "P15", "L0:16384", "L16384:16384", "P47", "L32768:16384",
             "L49152:16384", "P95", "P79", "L65536:16384", "L81920:16384", "L98304:1696", "D"}},
           // Far past the end: the path to the last chunk and its data prove the size.
           {&big, ChunkRangesExt::last_chunk(), {"S100000", "P63", "P95", "P0", "L99328:672", "D"}},
       }) {
    EXPECT_EQ(items(SharedBytesReader(Bytes(row.blob->data)), row.blob->outboard, row.ranges), row.want);
  }
}

// A flipped byte in group 3: everything before its leaf is sent, then the error, nothing after.
TEST(Encoder, CorruptDataStopsAtItsGroup) {
  Blob b(random_bytes(100000, 6));
  auto bad = b.data;
  bad[3 * 16384 + 100] ^= 1;
  EXPECT_EQ(items(VecBytesReader(bad), b.outboard, ChunkRanges::all()),
            (V{"S100000", "P63", "P31", "P15", "L0:16384", "L16384:16384", "P47", "L32768:16384",
               "ELeafHashMismatch(48)"}));
  // Asking for one chunk of that group checks the whole group first and sends none of it.
  EXPECT_EQ(items(VecBytesReader(bad), b.outboard, ChunkRanges::range(ChunkNum(60), ChunkNum(61))),
            (V{"S100000", "P63", "P31", "P47", "ELeafHashMismatch(48)"}));
}

TEST(Encoder, CorruptPairStopsBeforeIt) {
  Blob b(random_bytes(100000, 7));
  // A copy, so the blob's own outboard stays intact for the wrong-root case below.
  auto ob = b.outboard.data();
  // The offset counts pairs of 64 bytes, and byte 40 falls in the right child's value. Parents go
  // out depth first, so groups 0 and 1 are already sent when pair 47 fails against the value held
  // in pair 31.
  ob[*b.outboard.tree().pre_order_offset(TreeNode(47)) * 64 + 40] ^= 0x80;
  PreOrderMemOutboard bad(b.outboard.root(), b.outboard.tree(), ob);
  EXPECT_EQ(items(VecBytesReader(b.data), bad, ChunkRanges::all()),
            (V{"S100000", "P63", "P31", "P15", "L0:16384", "L16384:16384", "EParentHashMismatch(TreeNode(47))"}));
  // A wrong root hash fails at the first parent.
  PreOrderMemOutboard wrong_root(Blake3Cv{}, b.outboard.tree(), b.outboard.data());
  EXPECT_EQ(items(VecBytesReader(b.data), wrong_root, ChunkRanges::all()),
            (V{"S100000", "EParentHashMismatch(TreeNode(63))"}));
}

TEST(Encoder, ReadFailuresAreIoErrors) {
  Blob b(random_bytes(100000, 8));
  // 50000 bytes hold groups 0 to 2 whole (49152 bytes) but only the start of group 3, so it is a
  // leaf read that fails.
  auto got = items(VecBytesReader(std::span(b.data).first(50000)), b.outboard, ChunkRanges::all());
  EXPECT_EQ(got.back(), "EIo(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
  // Ten bytes cannot hold even one pair, so the first parent read fails right after the size.
  PreOrderMemOutboard short_ob(b.outboard.root(), b.outboard.tree(), std::vector<uint8_t>(10));
  got = items(VecBytesReader(b.data), short_ob, ChunkRanges::all());
  EXPECT_EQ(got, (V{"S100000", "EIo(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"}));
}

TEST(Encoder, ErrorTexts) {
  io::Error io_err(io::ErrorKind::NotFound, "gone");
  struct Row { EncodeError e; std::string text; bool has_source; };
  for (const auto& [e, text, has_source] : std::vector<Row>{
           {EncodeError::parent_hash_mismatch(TreeNode(15)), "ParentHashMismatch(TreeNode(15))", false},
           {EncodeError::leaf_hash_mismatch(ChunkNum(48)), "LeafHashMismatch(48)", false},
           {EncodeError::parent_write(TreeNode(3)), "ParentWrite(TreeNode(3))", false},
           {EncodeError::leaf_write(ChunkNum(3)), "LeafWrite(3)", false},
           {EncodeError::size_mismatch(), "SizeMismatch", false},
           {EncodeError::io(io_err), "Io(Error { kind: NotFound, message: \"gone\" })", true},
       }) {
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.source() != nullptr, has_source) << text;
  }
}

// A sink that collects wire bytes and can be told to fail at its n-th send.
struct TestSender {
  using Error = std::string;
  std::vector<uint8_t> out;
  int sends = 0;
  // Zero-based index of the send to refuse; -1 never matches, because the count starts at 0 and
  // goes up.
  int fail_at = -1;
  boost::asio::awaitable<std::expected<void, Error>> send(EncodedItem item) {
    // A refused send is counted but adds no bytes: with fail_at 2, the size and the root pair are
    // kept and the third item is dropped.
    if (sends++ == fail_at) co_return std::unexpected(std::string("receiver gone"));
    append_wire(item, out);
    co_return std::expected<void, Error>{};
  }
};
static_assert(mixed::Sender<TestSender>);

std::expected<void, std::string> run(const Blob& b, ChunkRanges ranges, TestSender& s) {
  boost::asio::io_context io;
  SharedBytesReader data{Bytes(b.data)};
  auto fut = boost::asio::co_spawn(io, traverse_ranges_validated(data, b.outboard, std::move(ranges), s),
                                   boost::asio::use_future);
  // Drives the coroutine to its end on this thread. Calling get() first would block for good,
  // since nothing else runs the context.
  io.run();
  return fut.get();
}

TEST(Encoder, AsyncSenderGetsTheSameBytesAndStopsAtItsFailure) {
  // Four full groups and one of 4464 bytes; joining five leaves takes four parents.
  Blob b(random_bytes(70000, 9));
  TestSender ok;
  ASSERT_TRUE(run(b, ChunkRanges::all(), ok));
  EXPECT_EQ(hex(ok.out), wire(b, ChunkRanges::all()));
  EXPECT_EQ(ok.sends, 11);  // size, 4 parents, 5 groups, done

  TestSender failing;
  failing.fail_at = 2;
  auto r = run(b, ChunkRanges::all(), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "receiver gone");
  EXPECT_EQ(failing.sends, 3);  // nothing after the failed send
  EXPECT_EQ(failing.out.size(), 8u + 64u);
}

}  // namespace
}  // namespace kivo::tree
