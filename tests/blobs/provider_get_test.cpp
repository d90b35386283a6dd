// Get and get-many served from a real store over real QUIC on loopback, checked byte for byte
// against the encoder, and the requests the serving side must refuse or ignore.
#include <gtest/gtest.h>

#include "blobs/src/hashseq.hpp"
#include "tests/blobs/provider_fixture.hpp"

namespace kivo::blobs {
namespace {

using test::ProviderRig;
using test::Response;
using test::ServedBlob;

// Requests blobs from a served store and compares the answers byte for byte with what the encoder
// makes of the same data. The usual path is to build a ServedBlob, add its bytes to the rig, send
// a request as stream bytes and check the Response. In a get, the first range entry is for the
// root and later ones for its children, while get-many pairs its entries directly with the listed
// hashes. Requests that fail do so in one of two ways: the stream is reset with a code, or it ends
// normally with no data.
ChunkRanges chunk_range(uint64_t a, uint64_t b) { return ChunkRanges::range(tree::ChunkNum(a), tree::ChunkNum(b)); }

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct GetCase {
  size_t size;
  ChunkRanges ranges;
};

TEST(ProviderGet, AnswersWithTheSizeAndExactlyTheEncodersBytes) {
  ProviderRig rig;
  // The sizes sit on the edges: empty, one byte, one chunk, one 16384-byte leaf and a byte more.
  // With 1024-byte chunks, 1000000 bytes make 977 chunks, so 900 to 2000 runs past the end. 100000
  // bytes make 98, so 97 to 98 is the last chunk alone, 672 bytes long.
  const std::vector<GetCase> cases = {
      {0, ChunkRanges::all()},          {1, ChunkRanges::all()},          {1024, ChunkRanges::all()},
      {16384, ChunkRanges::all()},      {16385, ChunkRanges::all()},      {1000000, ChunkRanges::all()},
      {1000000, chunk_range(3, 20)},    {1000000, chunk_range(900, 2000)}, {100000, chunk_range(97, 98)},
  };
  auto conn = rig.connect();
  uint64_t seed = 1;
  for (const auto& c : cases) {
    // A new seed for each case makes the three 1000000-byte blobs differ, so no case is answered
    // from a blob stored for an earlier one.
    ServedBlob blob(test::seeded(c.size, seed++));
    ASSERT_EQ(rig.add(blob.data), blob.hash());
    GetRequest get{blob.hash(), ChunkRangesSeq::from_ranges({c.ranges})};
    Response r = rig.request(conn, test::stream_bytes(get));
    EXPECT_TRUE(r.finished()) << c.size << ": " << r.error.value_or("") << " reset " << r.reset.value_or(0);
    EXPECT_EQ(r.data, blob.encode(c.ranges)) << "size " << c.size << " ranges " << debug_string(c.ranges);
  }
}

TEST(ProviderGet, CollectionRootWithChildrenInOrder) {
  ProviderRig rig;
  std::vector<ServedBlob> children;
  // The zero-length child still has an answer, its 8-byte size, and must not be dropped from the
  // sequence.
  for (size_t size : {5000u, 0u, 70000u, 16385u}) children.emplace_back(test::seeded(size, size + 7));
  std::vector<Hash> hashes;
  for (const auto& child : children) hashes.push_back(rig.add(child.data));
  HashSeq seq = HashSeq::from_iter(hashes);
  ServedBlob root(std::vector<uint8_t>(seq.bytes().begin(), seq.bytes().end()));
  ASSERT_EQ(rig.add(root.data, BlobFormat::HashSeq), root.hash());
  auto conn = rig.connect();

  // Everything: the root, then each child.
  Response all = rig.request(conn, test::stream_bytes(GetRequest::from(HashAndFormat{root.hash(), BlobFormat::HashSeq})));
  std::vector<uint8_t> expected = root.encode(ChunkRanges::all());
  for (const auto& child : children) {
    auto part = child.encode(ChunkRanges::all());
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(all.finished());
  EXPECT_EQ(all.data, expected);

  // Children only, the second skipped, part of the third: the root is read but not sent.
  GetRequest some{root.hash(), ChunkRangesSeq::from_ranges({ChunkRanges(), ChunkRanges::all(), ChunkRanges(),
                                                            chunk_range(16, 40)})};
  Response r = rig.request(conn, test::stream_bytes(some));
  EXPECT_TRUE(r.finished());
  EXPECT_EQ(r.data, concat({children[0].encode(ChunkRanges::all()), children[2].encode(chunk_range(16, 40))}));

  // Asking past the last child stops without error after the last one.
  GetRequest beyond{root.hash(), ChunkRangesSeq::from_ranges_infinite({ChunkRanges(), chunk_range(0, 1)})};
  Response b = rig.request(conn, test::stream_bytes(beyond));
  EXPECT_TRUE(b.finished());
  std::vector<uint8_t> firsts;
  for (const auto& child : children) {
    auto part = child.encode(chunk_range(0, 1));
    firsts.insert(firsts.end(), part.begin(), part.end());
  }
  EXPECT_EQ(b.data, firsts);
}

TEST(ProviderGet, ChildrenOfARootThatIsNoHashSeqResetWithInternal) {
  ProviderRig rig;
  ServedBlob odd(test::seeded(33, 3));  // not a multiple of 32
  rig.add(odd.data);
  auto conn = rig.connect();
  // The root alone is fine: nobody looks at it as a sequence.
  Response root_only = rig.request(conn, test::stream_bytes(GetRequest::blob(odd.hash())));
  EXPECT_TRUE(root_only.finished());
  EXPECT_EQ(root_only.data, odd.encode(ChunkRanges::all()));
  // 33 bytes are one 32-byte hash and one byte over, so the root cannot be split into child
  // hashes. Only the reset code is checked, not what was read before it.
  Response r = rig.request(conn, test::stream_bytes(GetRequest::from(HashAndFormat{odd.hash(), BlobFormat::HashSeq})));
  EXPECT_EQ(r.reset, 3u);
}

TEST(ProviderGet, GetManySkipsEmptyEntriesAndRepeatsTheLast) {
  ProviderRig rig;
  std::vector<ServedBlob> blobs;
  for (uint64_t i = 0; i < 4; ++i) blobs.emplace_back(test::seeded(20000 + i * 1000, 40 + i));
  std::vector<Hash> hashes;
  for (const auto& b : blobs) hashes.push_back(rig.add(b.data));
  auto conn = rig.connect();

  GetManyRequest same{hashes, ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all()})};
  Response all = rig.request(conn, test::stream_bytes(same));
  EXPECT_TRUE(all.finished());
  EXPECT_EQ(all.data, concat({blobs[0].encode(ChunkRanges::all()), blobs[1].encode(ChunkRanges::all()),
                              blobs[2].encode(ChunkRanges::all()), blobs[3].encode(ChunkRanges::all())}));

  // Blob 0 gets its first two chunks, blob 1 nothing and blob 2 everything. Blob 3 has no entry of
  // its own, so the last one applies to it again.
  GetManyRequest skipping{hashes, ChunkRangesSeq::from_ranges_infinite({chunk_range(0, 2), ChunkRanges(), ChunkRanges::all()})};
  Response some = rig.request(conn, test::stream_bytes(skipping));
  EXPECT_TRUE(some.finished());
  EXPECT_EQ(some.data, concat({blobs[0].encode(chunk_range(0, 2)), blobs[2].encode(ChunkRanges::all()),
                               blobs[3].encode(ChunkRanges::all())}));
}

// Hashes named many times, with empty entries between them and more entries than the serving
// side asks of the store ahead: every entry in list order, each blob encoded per its own ranges.
TEST(ProviderGet, GetManyServesRepeatedHashesInListOrder) {
  ProviderRig rig;
  std::vector<ServedBlob> blobs;
  for (uint64_t i = 0; i < 3; ++i) blobs.emplace_back(test::seeded(3000 + i * 20000, 50 + i));
  std::vector<Hash> distinct;
  for (const auto& b : blobs) distinct.push_back(rig.add(b.data));
  auto conn = rig.connect();

  std::vector<Hash> hashes;
  std::vector<ChunkRanges> ranges;
  std::vector<uint8_t> want;
  for (size_t i = 0; i < 60; ++i) {
    // Mostly blob 0, now and then 1 or 2; every fifth entry skipped, every seventh in part.
    size_t which = i % 4 == 3 ? 1 + (i / 4) % 2 : 0;
    // The test for an empty entry comes first, so entry 34, which matches both rules, is skipped.
    // Entry 27 asks for the first two chunks of blob 1.
    ChunkRanges r = i % 5 == 4 ? ChunkRanges() : i % 7 == 6 ? chunk_range(0, 2) : ChunkRanges::all();
    hashes.push_back(distinct[which]);
    ranges.push_back(r);
    if (!r.is_empty()) {
      auto bytes = blobs[which].encode(r);
      want.insert(want.end(), bytes.begin(), bytes.end());
    }
  }
  ranges.push_back(ChunkRanges());
  GetManyRequest request{hashes, ChunkRangesSeq::from_ranges(ranges)};
  Response got = rig.request(conn, test::stream_bytes(request));
  EXPECT_TRUE(got.finished());
  EXPECT_EQ(got.data.size(), want.size());
  // Comparing inside EXPECT_TRUE keeps two long byte vectors out of a failure message; the size
  // check before it gives a short number instead.
  EXPECT_TRUE(got.data == want);
}

TEST(ProviderGet, UnknownHashResetsWithInternalAndWritesNothing) {
  ProviderRig rig;
  auto conn = rig.connect();
  Response r = rig.request(conn, test::stream_bytes(GetRequest::blob(Hash::make("never stored"))));
  EXPECT_EQ(r.reset, 3u);
  EXPECT_TRUE(r.data.empty());
  // The connection goes on serving.
  ServedBlob blob(test::seeded(3000, 9));
  rig.add(blob.data);
  Response ok = rig.request(conn, test::stream_bytes(GetRequest::blob(blob.hash())));
  EXPECT_EQ(ok.data, blob.encode(ChunkRanges::all()));
}

TEST(ProviderGet, UnservedTypeBytesGetNoResponseAndNoReset) {
  ProviderRig rig;
  auto conn = rig.connect();
  std::vector<int> types;
  // Types 0, 1, 8 and 9 are left out; 8 is the byte the push test below starts with. The other 252
  // values share one connection, so it must survive each of them.
  for (int t = 2; t <= 7; ++t) types.push_back(t);
  for (int t = 10; t <= 255; ++t) types.push_back(t);
  for (int t : types) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(t), 0, 1, 2, 3};
    Response r = rig.request(conn, bytes);
    EXPECT_TRUE(r.finished()) << "type " << t << ": " << r.error.value_or("") << " reset " << r.reset.value_or(0);
    EXPECT_TRUE(r.data.empty()) << "type " << t;
  }
}

TEST(ProviderGet, BodyOfExactlyTheLimitIsReadAndOneMoreIsRefused) {
  ProviderRig rig;
  ServedBlob blob(test::seeded(5000, 11));
  rig.add(blob.data);
  auto conn = rig.connect();
  for (size_t extra : {0u, 1u}) {
    std::vector<uint8_t> bytes = test::stream_bytes(GetRequest::blob(blob.hash()));
    // Bytes after the record are ignored; pad the body (after the type byte) to the limit.
    bytes.resize(1 + kMaxMessageSize + extra, 0xEE);
    Response r = rig.request(conn, bytes);
    EXPECT_TRUE(r.finished()) << extra;
    if (extra == 0) EXPECT_EQ(r.data, blob.encode(ChunkRanges::all()));
    else EXPECT_TRUE(r.data.empty());
  }
}

TEST(ProviderGet, PushLengthPrefixOverTheLimitIsRefusedUnanswered) {
  ProviderRig rig;
  auto conn = rig.connect();
  std::vector<uint8_t> bytes = {8};
  // Nothing follows the length prefix, so the refusal has to rest on the announced length alone.
  compact::write_varint(kMaxMessageSize + 1, bytes);
  Response r = rig.request(conn, bytes);
  EXPECT_TRUE(r.finished());
  EXPECT_TRUE(r.data.empty());
}

TEST(ProviderGet, PushIsRefusedWithPermissionByTheDefaultSender) {
  ProviderRig rig;
  auto conn = rig.connect();
  ServedBlob blob(test::seeded(2000, 12));
  PushRequest push{blob.hash(), ChunkRangesSeq::from_ranges({ChunkRanges::all()})};
  std::vector<uint8_t> bytes = test::stream_bytes(push);
  auto data = blob.encode(ChunkRanges::all());
  // The blob's data follows the request as in a full push. The blob is not added to the rig, since
  // the status check below would then find it.
  bytes.insert(bytes.end(), data.begin(), data.end());
  Response r = rig.request(conn, bytes);
  EXPECT_EQ(r.reset, 1u);
  auto status = rig.run(rig.store().blobs().status(blob.hash()));
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<api::proto::BlobStatus::NotFound>(status->value)) << "nothing of a refused push is stored";
}

}  // namespace
}  // namespace kivo::blobs
