// What the download side concludes from a snapshot of the local store (`LocalInfo`), and how
// `Remote::local` takes that snapshot from a real store.
#include <gtest/gtest.h>

#include <limits>

#include "blobs/src/api/remote.hpp"
#include "tests/blobs/remote_fixture.hpp"

namespace kivo::blobs {
namespace {

using test::FetchRig;

// Half-open: b is left out. A chunk is 1024 bytes, so chunks(0, 16) covers 16384 bytes, one whole
// chunk group.
ChunkRanges chunks(uint64_t a, uint64_t b) { return ChunkRanges::range(ChunkNum(a), ChunkNum(b)); }
// No upper bound, so it also fits when the blob's size is not proven.
ChunkRanges from_chunk(uint64_t a) { return ChunkRanges::from(ChunkNum(a)); }
// No data stands behind these hashes. Repeating one byte makes them distinct and readable, which
// is enough because LocalInfo is built by hand here.
Hash hash_of(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return Hash(bytes);
}

// Offsets follow the request's numbering: 0 is the root and child n sits at n + 1. The sequence
// ends after the last listed entry, unlike from_ranges_infinite, whose last ranges go on for every
// later offset.
ChunkRangesSeq closed(std::initializer_list<std::pair<uint64_t, ChunkRanges>> at) {
  ChunkRangesSeqBuilder b;
  for (const auto& [i, r] : at) b.offset(i, r);
  return b.build();
}

// One row of the table: the first fields are what LocalInfo is built from, the last three what it
// must answer.
struct Snapshot {
  std::string name;
  GetRequest request;
  Bitfield root;
  // Absent for a raw blob. A hash sequence with nothing known about its children carries an empty
  // value instead.
  std::optional<NonRawLocalInfo> children;
  bool complete;
  uint64_t local_bytes;
  ChunkRangesSeq missing;
};

// Children are keyed by their index in the root, without the + 1 that request offsets have.
// Bitfields are keyed by hash, so a child that occurs twice needs only one.
NonRawLocalInfo named(std::vector<std::pair<uint64_t, Hash>> hashes, std::vector<std::pair<Hash, Bitfield>> fields) {
  NonRawLocalInfo out;
  for (auto& [i, h] : hashes) out.child_hashes[i] = h;
  for (auto& [h, f] : fields) out.child_bitfields[h] = f;
  return out;
}

TEST(LocalInfo, AnswersFromTheSnapshot) {
  const Hash root = hash_of(1), a = hash_of(2), b = hash_of(3);
  const GetRequest raw = GetRequest::from(HashAndFormat::raw(root));
  const GetRequest seq = GetRequest::from(HashAndFormat::hash_seq(root));
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

  // A root of 1280 children (40,960 bytes, three chunk groups) of which only the first group
  // (children 0 to 511) is here: its size is not proven.
  NonRawLocalInfo first_group;
  // Each child has the same hash, so one bitfield serves them all, yet bytes count per child:
  // 16384 for the root's first group plus 512 * 100.
  for (uint64_t i = 0; i < 512; ++i) first_group.child_hashes[i] = a;
  first_group.child_bitfields[a] = Bitfield::complete(100);
  // The same root with only its last two groups here: size proven, children 512 to 1279 named.
  NonRawLocalInfo last_groups;
  // The 32-byte hashes put child 512 at byte 16384, the start of the second group. Its request
  // offset is 513, which is where the expected missing ranges change.
  for (uint64_t i = 512; i < 1280; ++i) last_groups.child_hashes[i] = a;
  last_groups.child_bitfields[a] = Bitfield::complete(100);

  // Worked row, one child partly present: the root gives 64 bytes, child 0 gives 2000, and 32
  // chunks of child 1 give 32768. What is missing is offset 2 from chunk 32 on. In the row past
  // the end, a 64-byte root names two children, so offset 3 matches none: the result is complete
  // with 0 bytes, although missing() still lists that offset.
  const std::vector<Snapshot> cases = {
      {"raw complete", raw, Bitfield::complete(5000), std::nullopt, true, 5000, ChunkRangesSeq()},
      {"raw absent", raw, Bitfield::empty(), std::nullopt, false, 0, raw.ranges},
      {"raw half present", raw, Bitfield::make(chunks(0, 16), 40000), std::nullopt, false, 16384,
       closed({{0, from_chunk(16)}})},
      {"hash seq, every child present", seq, Bitfield::complete(64),
       named({{0, a}, {1, b}}, {{a, Bitfield::complete(2000)}, {b, Bitfield::complete(70000)}}), true, 64 + 2000 + 70000,
       ChunkRangesSeq()},
      {"hash seq, one child absent", seq, Bitfield::complete(64),
       named({{0, a}, {1, b}}, {{a, Bitfield::complete(2000)}, {b, Bitfield::empty()}}), false, 64 + 2000,
       closed({{2, ChunkRanges::all()}})},
      {"hash seq, one child partly present", seq, Bitfield::complete(64),
       named({{0, a}, {1, b}}, {{a, Bitfield::complete(2000)}, {b, Bitfield::make(chunks(0, 32), 70000)}}), false,
       64 + 2000 + 32768, closed({{2, from_chunk(32)}})},
      {"same child twice", seq, Bitfield::complete(96),
       named({{0, a}, {1, a}, {2, b}}, {{a, Bitfield::complete(2000)}, {b, Bitfield::empty()}}), false, 96 + 4000,
       closed({{3, ChunkRanges::all()}})},
      {"root absent", seq, Bitfield::empty(), NonRawLocalInfo{}, false, 0, ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all()})},
      {"partial root, size unproven", seq, Bitfield::make(chunks(0, 16), 40960), first_group, false,
       16384 + 512 * 100,
       ChunkRangesSeq::from_entries({{0, from_chunk(16)}, {1, ChunkRanges()}, {513, ChunkRanges::all()}})},
      {"partial root, size proven", seq, Bitfield::make(from_chunk(16), 40960), last_groups, false,
       40960 - 16384 + 768 * 100,
       ChunkRangesSeq::from_entries({{0, chunks(0, 16)}, {1, ChunkRanges::all()}, {513, ChunkRanges()}})},
      {"empty request", GetRequest{root, ChunkRangesSeq()}, Bitfield::empty(), NonRawLocalInfo{}, true, 0,
       ChunkRangesSeq()},
      {"children only, past the end", GetRequest{root, ChunkRangesSeq::from_ranges({ChunkRanges(), ChunkRanges(), ChunkRanges(), ChunkRanges::all()})},
       Bitfield::complete(64), named({{0, a}, {1, b}}, {{a, Bitfield::complete(10)}, {b, Bitfield::complete(10)}}), true,
       0, closed({{3, ChunkRanges::all()}})},
      // Sizes come from peers: byte counts saturate instead of wrapping.
      {"huge claimed sizes", seq, Bitfield::complete(64),
       named({{0, a}, {1, b}}, {{a, Bitfield::complete(kMax)}, {b, Bitfield::complete(kMax)}}), true, kMax,
       ChunkRangesSeq()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is built without a store, so each row tests only the reasoning over the
    // bitfields.
    LocalInfo info(std::make_shared<const GetRequest>(c.request), c.root, c.children);
    EXPECT_EQ(info.is_complete(), c.complete);
    EXPECT_EQ(info.local_bytes(), c.local_bytes);
    GetRequest missing = info.missing();
    // Narrowing the request to what is missing must keep the root hash, since the offsets count
    // from it.
    EXPECT_EQ(missing.hash, root);
    EXPECT_EQ(missing.ranges, c.missing) << compact::encoded_size(missing);
    // The snapshot is a value: asking again gives the same answers.
    EXPECT_EQ(info.missing(), missing);
  }
}

// The expected values fit size / 16384 + 2, capped at 64: 1015807 gives 61 + 2 = 63, and one byte
// more gives 62 + 2 = 64. The largest uint64_t checks that the sum does not wrap.
TEST(GetBufferSize, GrowsWithTheChunkGroupsUpTo64) {
  const std::vector<std::pair<uint64_t, size_t>> cases = {
      {0, 2},        {16383, 2},    {16384, 3},  {1015807, 63}, {1015808, 64},
      {1ull << 40, 64}, {std::numeric_limits<uint64_t>::max(), 64},
  };
  for (auto [size, expected] : cases) EXPECT_EQ(get_buffer_size(size), expected) << size;
}

// The snapshot taken from a real store: blobs imported into it directly.
TEST(RemoteLocal, ReadsRootAndChildrenFromTheStore) {
  FetchRig rig;
  auto add = [&](std::vector<uint8_t> data, BlobFormat format) {
    api::proto::ImportBytesRequest req{Bytes(std::move(data)), format, Scope{}};
    auto tag = rig.run(rig.local().blobs().add_bytes_impl(std::move(req)).temp_tag());
    EXPECT_TRUE(tag);
    return tag->hash();
  };
  const Hash present = add(test::seeded(70000, 1), BlobFormat::Raw);
  // Only the hash is kept; the blob is never added to the fetching store.
  const Hash absent = test::ServedBlob(test::seeded(3000, 2)).hash();
  // Naming one blob twice shows that children are listed per position but looked up per hash.
  std::vector<Hash> hashes = {present, absent, present};
  HashSeq seq = HashSeq::from_iter(hashes);
  // The root is itself a blob: three hashes of 32 bytes, 96 bytes in all.
  const Hash root = add(std::vector<uint8_t>(seq.bytes().begin(), seq.bytes().end()), BlobFormat::HashSeq);

  LocalInfo raw = rig.local_info(HashAndFormat::raw(present));
  EXPECT_FALSE(raw.children());
  EXPECT_TRUE(raw.is_complete());
  EXPECT_EQ(raw.local_bytes(), 70000u);

  LocalInfo unknown = rig.local_info(HashAndFormat::raw(absent));
  EXPECT_TRUE(unknown.bitfield().is_empty());
  EXPECT_FALSE(unknown.is_complete());
  // With nothing stored, the remaining request equals a fresh one for the whole blob.
  EXPECT_EQ(unknown.missing(), GetRequest::blob(absent));

  LocalInfo info = rig.local_info(HashAndFormat::hash_seq(root));
  ASSERT_TRUE(info.children());
  EXPECT_EQ(info.children()->child_hashes, (std::map<uint64_t, Hash>{{0, present}, {1, absent}, {2, present}}));
  // Three positions but two distinct hashes. The absent child still has an entry, with an empty
  // bitfield, so at() finds it.
  ASSERT_EQ(info.children()->child_bitfields.size(), 2u);
  EXPECT_TRUE(info.children()->child_bitfields.at(absent).is_empty());
  EXPECT_FALSE(info.is_complete());
  // The 96-byte root plus the 70000-byte child counted at both of its positions, though it was
  // stored once.
  EXPECT_EQ(info.local_bytes(), 96u + 2 * 70000u);
  // The absent blob is child 1, hence offset 2.
  EXPECT_EQ(info.missing().ranges, closed({{2, ChunkRanges::all()}}));

  // A hash-sequence root the store does not have: all of it, open-ended.
  LocalInfo none = rig.local_info(HashAndFormat::hash_seq(absent));
  // For a hash sequence children() holds a value even when the root is absent; it is just empty.
  EXPECT_TRUE(none.children()->child_hashes.empty());
  // Without the root the number of children is unknown, so the request cannot be closed after a
  // last child.
  EXPECT_EQ(none.missing().ranges, ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all()}));
}

}  // namespace
}  // namespace kivo::blobs
