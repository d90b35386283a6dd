// The decoder: round trips through the encoder, and what a truncated, reordered, corrupted or
// lying stream gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/tree/fixtures.hpp"
#include "tree/src/io/fsm.hpp"
#include "tree/src/io/mixed.hpp"
#include "tree/src/rec.hpp"

namespace kivo::tree {
namespace {

using test::random_bytes;

struct Blob {
  std::vector<uint8_t> data;
  PreOrderMemOutboard outboard;
  explicit Blob(std::vector<uint8_t> d) : data(std::move(d)), outboard(PreOrderMemOutboard::create(data)) {}
  Blake3Cv hash() const { return outboard.root(); }
  uint64_t size() const { return data.size(); }
  // The encoder's stream for `ranges`, without the 8-byte size.
  std::vector<uint8_t> stream(const ChunkRanges& ranges) const {
    std::vector<uint8_t> out;
    auto r = encode_ranges_validated(VecBytesReader(data), outboard, ranges, out);
    EXPECT_TRUE(r);
    out.erase(out.begin(), out.begin() + 8);
    return out;
  }
};

struct Decoded {
  std::vector<TreeContentItem> items;
  std::optional<DecodeError> error;
  Bytes rest;  // unread bytes after the blob
};

Decoded decode(const Blake3Cv& hash, uint64_t size, ChunkRanges ranges, std::vector<uint8_t> stream) {
  ResponseDecoderInner dec(hash, std::move(ranges), ChunkTree(size, 4));
  BytesStreamReader reader{Bytes(std::move(stream))};
  Decoded out;
  while (auto n = dec.next_read()) {
    auto item = dec.accept(reader.read_exact_now(*n));
    if (!item) {
      out.error = item.error();
      break;
    }
    out.items.push_back(std::move(*item));
  }
  out.rest = reader.rest();
  return out;
}

// Concatenated leaf data and the parent pairs, in order.
std::pair<std::vector<uint8_t>, std::vector<HashPair>> flatten_decoded(const std::vector<TreeContentItem>& items) {
  std::vector<uint8_t> leaves;
  std::vector<HashPair> pairs;
  for (auto& i : items) {
    if (auto* l = std::get_if<Leaf>(&i)) leaves.insert(leaves.end(), l->data.begin(), l->data.end());
    else pairs.push_back(std::get<Parent>(i).pair);
  }
  return {leaves, pairs};
}

uint64_t test_seed() {
  if (const char* s = std::getenv("KIVO_TEST_SEED")) return std::strtoull(s, nullptr, 10);
  return 20240917;
}

// Random sizes and ranges through encoder and decoder: every item verifies, each leaf holds the
// blob's bytes at its offset, the chunks delivered are exactly the requested ones that exist
// (plus the last chunk when the request reaches past it), and the stream is consumed exactly.
TEST(Decoder, RoundTripRandomSizesAndRanges) {
  uint64_t seed = test_seed();
  std::cout << "round-trip seed " << seed << " (set KIVO_TEST_SEED to repeat)\n";
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> sizes = {0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 32768, 49153, 100000};
  for (int i = 0; i < 40; ++i) sizes.push_back(rng() % 300000);
  for (uint64_t size : sizes) {
    Blob b(random_bytes(size, rng()));
    uint64_t chunks = ChunkNum::chunks(size).value;
    for (int round = 0; round < 6; ++round) {
      ChunkRanges ranges;
      if (round == 0) ranges = ChunkRanges::all();
      else if (round == 1) ranges = ChunkRangesExt::last_chunk();
      else {
        int count = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < count; ++k) {
          uint64_t a = rng() % (chunks + 20);
          uint64_t len = 1 + rng() % 40;
          ranges |= (rng() % 5 == 0) ? ChunkRanges::from(ChunkNum(a)) : ChunkRanges::range(ChunkNum(a), ChunkNum(a + len));
        }
      }
      SCOPED_TRACE(testing::Message() << "size " << size << " round " << round);
      auto stream = b.stream(ranges);
      auto got = decode(b.hash(), size, ranges, stream);
      ASSERT_FALSE(got.error) << got.error->message();
      EXPECT_TRUE(got.rest.empty());

      ChunkRanges delivered;
      for (auto& item : got.items)
        if (auto* l = std::get_if<Leaf>(&item)) {
          ASSERT_LE(l->offset + l->data.size(), size);
          EXPECT_TRUE(std::equal(l->data.begin(), l->data.end(), b.data.begin() + l->offset));
          uint64_t bounds[2] = {l->offset, l->offset + l->data.size()};
          delivered |= round_up_to_chunks(bounds);
        }
      ChunkRanges want = ranges & ChunkRanges::to(ChunkNum(chunks));
      ChunkNum last(chunks == 0 ? 0 : chunks - 1);
      if (chunks > 0 && !(ranges & ChunkRanges::from(last)).is_empty()) want |= ChunkRanges::range(last, last + 1);
      EXPECT_TRUE(delivered == want);
    }
  }
}

// The asynchronous decoder gives the same items and hands the reader back right after the blob.
TEST(Decoder, AsyncDecoderStopsAtTheBlobsEnd) {
  Blob b(random_bytes(50000, 1));
  auto stream = b.stream(ChunkRanges::all());
  stream.push_back(0xAB);  // the next blob's first byte
  boost::asio::io_context io;
  auto task = [&]() -> boost::asio::awaitable<std::pair<std::vector<TreeContentItem>, Bytes>> {
    ResponseDecoder<BytesStreamReader> dec(b.hash(), ChunkRanges::all(), ChunkTree(b.size(), 4),
                                           BytesStreamReader(Bytes(stream)));
    std::vector<TreeContentItem> items;
    while (auto item = co_await dec.next()) {
      EXPECT_TRUE(*item);
      if (!*item) break;
      items.push_back(std::move(**item));
    }
    co_return std::pair{std::move(items), std::move(dec).into_reader().rest()};
  };
  auto fut = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  io.run();
  auto [items, rest] = fut.get();
  auto sync = decode(b.hash(), b.size(), ChunkRanges::all(), b.stream(ChunkRanges::all()));
  EXPECT_EQ(items, sync.items);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], 0xAB);
}

// A stream that stops exactly between items gives the not-found error of the next item; one
// that stops inside an item is damage (Io, invalid data).
TEST(Decoder, TruncationAtEveryItemBoundary) {
  Blob b(random_bytes(100000, 2));
  auto stream = b.stream(ChunkRanges::all());
  ResponseIter it(b.size(), 4, ChunkRanges::all());
  uint64_t at = 0;
  while (auto c = it.next()) {
    std::string want;
    uint64_t len;
    if (auto* p = std::get_if<ParentChunk>(&*c)) {
      want = "ParentNotFound(TreeNode(" + std::to_string(p->node.value) + "))";
      len = 64;
    } else {
      auto& l = std::get<LeafChunk>(*c);
      want = "LeafNotFound(" + std::to_string(l.start_chunk.value) + ")";
      len = l.size;
    }
    auto cut = decode(b.hash(), b.size(), ChunkRanges::all(), {stream.begin(), stream.begin() + at});
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->message(), want);
    EXPECT_EQ(cut.error->to_io_error().kind(), io::ErrorKind::UnexpectedEof);

    auto inside = decode(b.hash(), b.size(), ChunkRanges::all(), {stream.begin(), stream.begin() + at + len / 2});
    ASSERT_TRUE(inside.error);
    EXPECT_EQ(inside.error->kind(), DecodeError::Kind::Io) << inside.error->message();
    EXPECT_EQ(inside.error->io_error().kind(), io::ErrorKind::InvalidData);
    at += len;
  }
  EXPECT_EQ(at, stream.size());
}

TEST(Decoder, NothingAfterTheSizeHeader) {
  Blob b(random_bytes(16385, 3));
  auto got = decode(b.hash(), b.size(), ChunkRanges::all(), {});
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "ParentNotFound(TreeNode(15))");
  // Errors made by the decoder name the decoder as their call site.
  EXPECT_NE(std::string(got.error->location().file_name()).find("fsm.cpp"), std::string::npos);
}

TEST(Decoder, FlippedDataByte) {
  Blob b(random_bytes(100000, 4));
  auto stream = b.stream(ChunkRanges::all());
  // Items: pairs 63, 31, 15, groups 0, 1, pair 47, group 2, group 3, ...
  size_t group3 = 4 * 64 + 3 * 16384;
  stream[group3 + 17] ^= 0x01;
  auto got = decode(b.hash(), b.size(), ChunkRanges::all(), stream);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "LeafHashMismatch(48)");
  auto as_io = got.error->to_io_error();
  EXPECT_EQ(as_io.kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(as_io.message(), "leaf hash mismatch (offset 49152)");
  EXPECT_EQ(got.items.size(), 7u);  // everything before group 3 was delivered
}

TEST(Decoder, FlippedParentByte) {
  Blob b(random_bytes(20000, 5));
  auto stream = b.stream(ChunkRanges::all());
  stream[3] ^= 0x10;  // the left value of the root pair
  auto got = decode(b.hash(), b.size(), ChunkRanges::all(), stream);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "ParentHashMismatch(TreeNode(15))");
  auto as_io = got.error->to_io_error();
  EXPECT_EQ(as_io.kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(as_io.message(), "parent hash mismatch (level 4, block 16)");
  EXPECT_TRUE(got.items.empty());

  // A damaged inner parent of a partly selected group is caught the same way.
  Blob one(random_bytes(16384, 6));
  auto partial = one.stream(ChunkRanges::range(ChunkNum(5), ChunkNum(6)));
  partial[64 + 40] ^= 0x01;  // the right value of the level-2 pair
  auto bad = decode(one.hash(), one.size(), ChunkRanges::range(ChunkNum(5), ChunkNum(6)), partial);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->kind(), DecodeError::Kind::ParentHashMismatch);
}

TEST(Decoder, ReorderedLeaves) {
  Blob b(random_bytes(4 * 16384, 7));
  auto stream = b.stream(ChunkRanges::all());
  // pairs 31, 15, groups 0, 1, pair 47, groups 2, 3: swap groups 2 and 3.
  size_t g2 = 4 * 64 + 2 * 16384;
  std::swap_ranges(stream.begin() + g2, stream.begin() + g2 + 16384, stream.begin() + g2 + 16384);
  auto got = decode(b.hash(), b.size(), ChunkRanges::all(), stream);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "LeafHashMismatch(32)");
}

TEST(Decoder, EmptyBlob) {
  Blob empty(std::vector<uint8_t>{});
  auto got = decode(empty.hash(), 0, ChunkRanges::from(ChunkNum(7)), {});
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(std::get<Leaf>(got.items[0]), (Leaf{0, Bytes()}));
  auto other = decode(blake3(random_bytes(1, 1)), 0, ChunkRanges::all(), {});
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->message(), "LeafHashMismatch(0)");
}

TEST(Decoder, RangesPastASmallBlobTakeItWhole) {
  Blob b(random_bytes(3000, 8));
  auto got = decode(b.hash(), b.size(), ChunkRanges::range(ChunkNum(0), ChunkNum(10)), b.data);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.items.size(), 1u);
  EXPECT_EQ(std::get<Leaf>(got.items[0]).data.to_vector(), b.data);
}

// A size header that lies never yields a complete, verified blob.
TEST(Decoder, WrongSizeHeaderNeverVerifies) {
  Blob b(random_bytes(100000, 9));
  for (uint64_t claimed : {uint64_t{0}, uint64_t{1}, uint64_t{16384}, uint64_t{99999}, uint64_t{100001},
                           uint64_t{1} << 40, UINT64_MAX}) {
    for (const auto& ranges : {ChunkRanges::all(), ChunkRangesExt::last_chunk()}) {
      auto got = decode(b.hash(), claimed, ranges, b.stream(ranges));
      EXPECT_TRUE(got.error) << claimed;
    }
  }
}

// A huge announced size asks for small items only: the first is the root pair.
TEST(Decoder, HugeSizeNeedsNoHugeRead) {
  ResponseDecoderInner dec(blake3({}), ChunkRanges::all(), ChunkTree(UINT64_MAX, 4));
  EXPECT_EQ(dec.next_read(), std::optional<size_t>(64));
  auto got = dec.accept(io::fail(io::ErrorKind::UnexpectedEof));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "ParentNotFound(TreeNode(" + std::to_string((uint64_t{1} << 53) - 1) + "))");
}

TEST(Decoder, ErrorTexts) {
  struct Row { DecodeError e; std::string text; io::ErrorKind kind; std::string io_text; };
  for (const auto& row : std::vector<Row>{
           {DecodeError::parent_not_found(TreeNode(15)), "ParentNotFound(TreeNode(15))", io::ErrorKind::UnexpectedEof,
            "unexpected end of file: ParentNotFound(TreeNode(15))"},
           {DecodeError::leaf_not_found(ChunkNum(16)), "LeafNotFound(16)", io::ErrorKind::UnexpectedEof,
            "unexpected end of file: LeafNotFound(16)"},
           {DecodeError::parent_hash_mismatch(TreeNode(47)), "ParentHashMismatch(TreeNode(47))",
            io::ErrorKind::InvalidData, "parent hash mismatch (level 4, block 48)"},
           {DecodeError::leaf_hash_mismatch(ChunkNum(48)), "LeafHashMismatch(48)", io::ErrorKind::InvalidData,
            "leaf hash mismatch (offset 49152)"},
           {DecodeError::io(io::Error(io::ErrorKind::ConnectionReset, "reset by peer")),
            "Io(Error { kind: ConnectionReset, message: \"reset by peer\" })", io::ErrorKind::ConnectionReset,
            "reset by peer"},
       }) {
    EXPECT_EQ(row.e.message(), row.text);
    auto as_io = row.e.to_io_error();
    EXPECT_EQ(as_io.kind(), row.kind) << row.text;
    EXPECT_EQ(as_io.report(), row.io_text);
  }
  // The Io variant shows its source inside its own text; a report prints it once.
  auto io_err = DecodeError::io(io::Error(io::ErrorKind::Other, "boom"));
  EXPECT_EQ(io_err.report(), io_err.message());
  EXPECT_NE(std::string(io_err.location().file_name()).find("decode_test.cpp"), std::string::npos);
  EXPECT_EQ(DecodeError::maybe_parent_not_found(io::Error(io::ErrorKind::UnexpectedEof), TreeNode(1)).kind(),
            DecodeError::Kind::ParentNotFound);
  EXPECT_EQ(DecodeError::maybe_leaf_not_found(io::Error(io::ErrorKind::InvalidData), ChunkNum(1)).kind(),
            DecodeError::Kind::Io);
}

}  // namespace
}  // namespace kivo::tree
