// get_hash_seq_and_sizes: one request for a hash sequence and the proven sizes of its children,
// against a serving side that answers with the encoder's output (and, where a test says so,
// lies about sizes or cuts the answer short).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/setup.hpp"
#include "blobs/src/get/request.hpp"
#include "blobs/src/protocol/read_request.hpp"
#include "blobs/src/util/stream/memory.hpp"
#include "tests/blobs/stream_fixtures.hpp"

namespace kivo::blobs {
namespace {

using get::GetError;
using get::GetErrorKind;
using get::request::get_hash_seq_and_sizes;
using get::request::HashSeqAndSizes;
using get::request::kMaxHashSeqSize;
using test::spawn;
using test::TestBlob;
using test::TestBlobs;

// How the serving side answers.
struct Answer {
  // Announced sizes that replace child i's real one.
  std::map<size_t, uint64_t> lie;
  // Children past this many are not sent (the answer ends there).
  std::optional<size_t> only_children;
  // Replaces the whole answer.
  std::optional<std::vector<uint8_t>> raw;
  // Sent after the children.
  std::vector<uint8_t> extra;
};

struct Served {
  std::optional<Request> request;
  uint64_t root_bytes = 0;
  std::vector<uint64_t> child_bytes;
};

asio::awaitable<Served> serve(std::shared_ptr<MemoryConnection> server, const TestBlobs& blobs, Hash root, Answer how) {
  Served out;
  auto pair = co_await server->accept_stream_pair();
  if (!pair) co_return out;
  auto request = co_await read_request(*pair->recv);
  if (!request) co_return out;
  out.request = *request;
  std::vector<uint8_t> bytes;
  if (how.raw) {
    bytes = *how.raw;
  } else if (const TestBlob* blob = blobs.find(root)) {
    bytes = blob->encode(ChunkRanges::all());
    out.root_bytes = bytes.size();
    auto seq = HashSeq::try_from(Bytes(blob->data));
    for (size_t i = 0; seq && i < seq->size(); ++i) {
      if (how.only_children && i >= *how.only_children) break;
      const TestBlob* child = blobs.find(*seq->get(i));
      if (!child) break;
      auto part = child->encode(tree::ChunkRangesExt::last_chunk());
      if (auto lie = how.lie.find(i); lie != how.lie.end())
        for (int b = 0; b < 8; ++b) part[b] = static_cast<uint8_t>(lie->second >> (8 * b));
      out.child_bytes.push_back(part.size());
      bytes.insert(bytes.end(), part.begin(), part.end());
    }
  }
  bytes.insert(bytes.end(), how.extra.begin(), how.extra.end());
  // A requester that gave up stops the stream; that is not this side's failure.
  if (co_await test::send_in_pieces(*pair->send, bytes, 4096)) (void)co_await pair->send->finish();
  co_return out;
}

struct Outcome {
  std::optional<HashSeqAndSizes> result;
  std::optional<GetError> error;
};

std::pair<Outcome, Served> fetch(const TestBlobs& blobs, Hash root, Answer how = {}, uint64_t max_size = kMaxHashSeqSize) {
  asio::io_context io;
  auto [client, server] = memory_connection_pair(io.get_executor());
  auto served = spawn(io, serve(server, blobs, root, std::move(how)));
  auto got = spawn(io, [](std::shared_ptr<GetStreamPair> conn, Hash root, uint64_t max) -> asio::awaitable<Outcome> {
    auto r = co_await get_hash_seq_and_sizes(std::move(conn), root, max);
    Outcome out;
    if (r) out.result = std::move(*r);
    else out.error.emplace(std::move(r.error()));
    co_return out;
  }(client, root, max_size));
  io.run();
  return {got.get(), served.get()};
}

std::vector<uint8_t> le64(uint64_t v) {
  std::vector<uint8_t> out(8);
  for (int b = 0; b < 8; ++b) out[b] = static_cast<uint8_t>(v >> (8 * b));
  return out;
}

// The sizes come out in order, each child costing its 8-byte size, one pair per level on the
// way to its last chunk, and that chunk.
TEST(GetHashSeqAndSizes, SizesWithTheirExactCosts) {
  struct Child {
    uint64_t size;
    uint64_t cost;
  };
  const Child table[] = {
      {0, 8},                          // the empty leaf proves the empty blob
      {1, 8 + 1},
      {1024, 8 + 1024},
      {1025, 8 + 64 + 1},              // one group of two chunks: its inner pair, then chunk 1
      {16384, 8 + 4 * 64 + 1024},      // one whole group: the four inner levels down to chunk 15
      {16385, 8 + 64 + 1},             // the root pair (node 15), then the single byte of chunk 16
      {20480, 8 + 3 * 64 + 1024},      // the root pair, nodes 17 and 18 inside the last group, chunk 19
      {100000, 8 + 3 * 64 + 672},      // 7 groups: root pair, pair over groups 4-6, inner pair of group 6, chunk 97
  };
  TestBlobs blobs;
  std::vector<std::vector<uint8_t>> children;
  for (const Child& c : table) children.push_back(test::seeded_bytes(c.size, c.size + 1));
  const Hash root = blobs.add_hash_seq(children);

  kivo::log::Capture log(*kivo::log::Filter::parse("trace"));
  auto [got, served] = fetch(blobs, root);
  ASSERT_FALSE(got.error) << got.error->report();
  ASSERT_EQ(got.result->hash_seq.size(), std::size(table));
  std::vector<uint64_t> sizes;
  for (const Child& c : table) sizes.push_back(c.size);
  EXPECT_EQ(*got.result->sizes, sizes);
  for (size_t i = 0; i < children.size(); ++i)
    EXPECT_EQ(got.result->hash_seq.get(i), Hash::make(std::span<const uint8_t>(children[i])));

  // The request: the root whole, then the last chunk of every later index.
  ASSERT_TRUE(served.request);
  EXPECT_TRUE(*served.request == Request(GetRequest{
      root, ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all(), tree::ChunkRangesExt::last_chunk()})}));
  EXPECT_EQ(served.root_bytes, 8 + 32 * std::size(table));
  ASSERT_EQ(served.child_bytes.size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(served.child_bytes[i], table[i].cost) << table[i].size;

  const std::string content = HashAndFormat::hash_seq(root).to_string();
  EXPECT_TRUE(log.contains("DEBUG oruk_blobs::get::request: Getting hash seq and children sizes of " + content));
  EXPECT_TRUE(log.contains("DEBUG oruk_blobs::get::request: Got hash seq and children sizes of " + content +
                           ": [0, 1, 1024, 1025, 16384, 16385, 20480, 100000]"));
}

TEST(GetHashSeqAndSizes, EmptySequence) {
  TestBlobs blobs;
  const Hash root = blobs.add_hash_seq({});
  EXPECT_EQ(root, Hash::make(""));
  auto [got, served] = fetch(blobs, root);
  ASSERT_FALSE(got.error) << got.error->report();
  EXPECT_TRUE(got.result->hash_seq.empty());
  EXPECT_TRUE(got.result->sizes->empty());
}

// The limit on the root's announced size is inclusive, and a root above it is refused before any
// of its content is read. Headers alone are enough: an accepted size fails later, when the
// content does not come.
TEST(GetHashSeqAndSizes, RootSizeLimit) {
  TestBlobs none;
  const Hash root = Hash::make("a large root");
  struct Row {
    uint64_t announced;
    uint64_t max_size;
    GetErrorKind kind;
    const char* text;
  };
  const Row rows[] = {
      {kMaxHashSeqSize, kMaxHashSeqSize, GetErrorKind::Decode, "parent hash mismatch: TreeNode(16383)"},
      {kMaxHashSeqSize + 1, kMaxHashSeqSize, GetErrorKind::BadRequest, "bad request: size too large"},
      {UINT64_MAX, kMaxHashSeqSize, GetErrorKind::BadRequest, "bad request: size too large"},
      {64, 64, GetErrorKind::Decode, "leaf hash mismatch: 0"},
      {65, 64, GetErrorKind::BadRequest, "bad request: size too large"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.announced);
    Answer how;
    how.raw = le64(row.announced);
    // Content that would be read if the size were taken: the read would fail differently.
    how.raw->resize(8 + 64, 0xAA);
    auto [got, served] = fetch(none, root, how, row.max_size);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), row.kind);
    EXPECT_EQ(got.error->report(), row.text);
  }

  // A real root of exactly the limit is read; here it has no children to follow.
  TestBlobs blobs;
  std::vector<uint8_t> children_bytes(64, 0);  // two hashes the serving side does not have
  const Hash two = blobs.add(children_bytes).hash();
  auto [at_limit, s1] = fetch(blobs, two, {}, 64);
  ASSERT_TRUE(at_limit.error);
  EXPECT_EQ(at_limit.error->kind(), GetErrorKind::AtBlobHeaderNext);
  auto [over, s2] = fetch(blobs, two, {}, 63);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->report(), "bad request: size too large");
}

TEST(GetHashSeqAndSizes, RootThatIsNoHashSequence) {
  TestBlobs blobs;
  const Hash root = blobs.add(test::seeded_bytes(33, 1)).hash();
  auto [got, served] = fetch(blobs, root);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), GetErrorKind::BadRequest);
  EXPECT_EQ(got.error->report(), "bad request: invalid hash sequence");
}

// A wrong announced size changes the tree's shape and cannot verify: the call fails with
// `Decode`, never with a wrong size. Huge lies are read without trouble.
TEST(GetHashSeqAndSizes, LyingChildSizesFailToVerify) {
  TestBlobs blobs;
  std::vector<std::vector<uint8_t>> children = {test::seeded_bytes(1024, 1), test::seeded_bytes(16385, 2),
                                                test::seeded_bytes(100000, 3), test::seeded_bytes(0, 4)};
  const Hash root = blobs.add_hash_seq(children);
  struct Row {
    size_t child;
    uint64_t lie;
  };
  const Row rows[] = {
      {0, 1023}, {0, 1025}, {0, 0}, {0, 2048},          {1, 16384}, {1, 16386}, {1, 32768},
      {2, 99999}, {2, 100001}, {2, 1}, {2, 1ull << 40}, {2, UINT64_MAX}, {3, 1}, {3, 1024},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("child {} announced as {}", row.child, row.lie));
    Answer how;
    how.lie[row.child] = row.lie;
    auto [got, served] = fetch(blobs, root, how);
    ASSERT_TRUE(got.error) << "sizes were accepted";
    EXPECT_EQ(got.error->kind(), GetErrorKind::Decode) << got.error->report();
  }
}

TEST(GetHashSeqAndSizes, MissingChildIsNotFound) {
  TestBlobs blobs;
  const Hash root = blobs.add_hash_seq({test::seeded_bytes(10, 1), test::seeded_bytes(10, 2)});
  Answer how;
  how.only_children = 1;
  auto [got, served] = fetch(blobs, root, how);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), GetErrorKind::AtBlobHeaderNext);
  EXPECT_EQ(got.error->report(), "not found");
}

// After the last child the stream is not checked for its end: the serving side may still be
// answering indexes past the sequence.
TEST(GetHashSeqAndSizes, NoEndCheckAfterTheLastChild) {
  TestBlobs blobs;
  const Hash root = blobs.add_hash_seq({test::seeded_bytes(3000, 1)});
  Answer how;
  how.extra = test::seeded_bytes(500, 2);
  kivo::log::Capture log(*kivo::log::Filter::parse("trace"));
  auto [got, served] = fetch(blobs, root, how);
  ASSERT_FALSE(got.error) << got.error->report();
  EXPECT_EQ(*got.result->sizes, std::vector<uint64_t>{3000});
  EXPECT_FALSE(log.contains("ERROR oruk_blobs::get::fsm: Unexpected extra data at the end of the stream"));
}

// A progress channel is taken and released; nothing is sent on it.
TEST(GetHashSeqAndSizes, ProgressChannelIsAcceptedUnused) {
  TestBlobs blobs;
  const Hash root = blobs.add_hash_seq({test::seeded_bytes(5, 1)});
  asio::io_context io;
  auto [client, server] = memory_connection_pair(io.get_executor());
  auto served = spawn(io, serve(server, blobs, root, {}));
  auto [tx, rx] = mpsc::channel<uint64_t>(32);
  auto got = spawn(io, [](std::shared_ptr<GetStreamPair> conn, Hash root, mpsc::Sender<uint64_t> tx) -> asio::awaitable<bool> {
    auto r = co_await get_hash_seq_and_sizes(std::move(conn), root, kMaxHashSeqSize, std::optional(std::move(tx)));
    co_return r.has_value();
  }(client, root, std::move(tx)));
  io.run();
  served.get();
  EXPECT_TRUE(got.get());
  auto nothing = rx.try_recv();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), mpsc::TryRecvError::Disconnected);
}

}  // namespace
}  // namespace kivo::blobs
