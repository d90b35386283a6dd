// Per-blob storage: the in-memory partial blob, the four per-hash files with the dirty-marked
// bitfield file, and the write batch that moves a blob from nothing to memory, files and complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "blobs/src/store/fs/tree_file/bitfield_file.hpp"
#include "blobs/src/store/fs/tree_file/handle.hpp"
#include "blobs/src/store/fs/tree_file/partial_file.hpp"
#include "blobs/src/store/fs/tree_file/storage.hpp"
#include "blobs/src/store/util/sparse_mem_file.hpp"
#include "tests/blobs/store_fixture.hpp"
#include "tests/support/byte_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::store::fs;
using kivo::blobs::store::util::SparseMemFile;
using kivo::blobs::test::batch_bitfield;
using kivo::blobs::test::chunks;
using kivo::blobs::test::chunks_from;
using kivo::blobs::test::file_names;
using kivo::blobs::test::read_file;
using kivo::blobs::test::TestBlob;
using kivo::blobs::test::write_file;
using kivo::test::bytes_of;
using kivo::test::text_of;
namespace fs = std::filesystem;

// Comparing debug text makes a failed expectation print both bitfields in readable form.
std::string bf(const Bitfield& b) { return b.debug_string(); }

// Four writes end as two runs, [2, 5) and [10, 14). The length is the end of the last run, 14,
// while the stored bytes count the runs alone: 3 + 4 = 7.
TEST(SparseMemFile, GapsReadAsZerosAndOverlappingWritesMerge) {
  SparseMemFile f;
  ASSERT_TRUE(f.write_all_at(10, bytes_of("01 02 03")));
  ASSERT_TRUE(f.write_all_at(2, bytes_of("AA BB")));
  // The run [10, 13) grows to [10, 14), and the later write wins where they overlap: byte 12
  // changes from 03 to CC.
  ASSERT_TRUE(f.write_all_at(12, bytes_of("CC DD")));  // overlaps and extends the first run
  ASSERT_TRUE(f.write_all_at(4, bytes_of("EE")));      // touches [2, 4): one run
  EXPECT_EQ(f.len(), 14u);
  EXPECT_EQ(f.stored_bytes(), 3u + 4u);
  auto all = f.read_exact_at(0, 14);
  ASSERT_TRUE(all);
  EXPECT_EQ(text_of(*all), "00 00 AA BB EE 00 00 00 00 00 01 02 CC DD");
  EXPECT_EQ(f.ranges(), RangeSet<uint64_t>::range(2, 5) | RangeSet<uint64_t>::range(10, 14));
  // An exact read of [10, 15) passes the end at 14, so it fails instead of returning four bytes.
  EXPECT_EQ(f.read_exact_at(10, 5).error().kind(), io::ErrorKind::UnexpectedEof);
  std::vector<uint8_t> tail(8);
  // read_at may come back short: from 12 there are 14 - 12 = 2 bytes left, and at the end it
  // returns 0 without an error.
  EXPECT_EQ(f.read_at(12, tail), 2u);
  EXPECT_EQ(f.read_at(14, tail), 0u);
}

TEST(SparseMemFile, AFarOffsetCostsOnlyTheBytesWritten) {
  // One parent pair of a 1 TiB blob lands about 4 GiB into the outboard: it must cost 64 bytes.
  SparseMemFile f;
  // 2^26 pairs of 64 bytes give offset 2^32, which is 4 GiB.
  uint64_t offset = (uint64_t{1} << 26) * 64;
  ASSERT_TRUE(f.write_all_at(offset, std::vector<uint8_t>(64, 7)));
  EXPECT_EQ(f.len(), offset + 64);
  EXPECT_EQ(f.stored_bytes(), 64u);
  // Two bytes at UINT64_MAX - 1 would end at 2^64, which does not fit in 64 bits. The write must
  // be refused, since a wrapped end would look like a tiny offset.
  EXPECT_EQ(f.write_all_at(UINT64_MAX - 1, bytes_of("01 02")).error().kind(), io::ErrorKind::InvalidInput);
}

// This pins the on-disk bytes, a 32-byte digest followed by the payload, so a change of the
// encoding fails here even if encode and decode still agree with each other.
TEST(BitfieldFile, TheExampleIsExactlyItsDigestAndPayload) {
  Bitfield b = Bitfield::make(chunks(0, 16), 20480);
  std::vector<uint8_t> file = encode_bitfield_file(b);
  EXPECT_EQ(hex_encode(file), "b551d72c3cf440a3e174003e8ad3d6c3a22e9d361a46a97d9fb47d06767e2dc1" "0380a0010010");
  auto back = decode_bitfield_file(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(bf(*back), bf(b));
}

TEST(BitfieldFile, RejectsDirtyShortDamagedAndInvalidFiles) {
  std::vector<uint8_t> good = encode_bitfield_file(Bitfield::make(chunks(0, 16), 20480));
  std::vector<uint8_t> changed = good;
  // Index 33 lies behind the 32-byte digest, so the stored digest stays as it was and no longer
  // matches the payload.
  changed[33] ^= 1;
  std::vector<uint8_t> zero_count = encode_bitfield_file(Bitfield());
  // Keep the digest's 32 bytes, replace the payload by a single zero, then recompute the digest
  // over it. Without the matching digest the decoder would stop at "Hash mismatch" and not reach
  // the count.
  zero_count.resize(32);
  zero_count.push_back(0);  // count 0, with a matching digest
  auto digest = tree::blake3(std::span<const uint8_t>(zero_count).subspan(32));
  std::copy(digest.bytes.begin(), digest.bytes.end(), zero_count.begin());
  struct Row {
    const char* name;
    std::vector<uint8_t> file;
    io::ErrorKind kind;
    std::string text;
  };
  // The kinds differ on purpose of the format: damage gives InvalidData, while a payload that
  // matches its digest but describes no valid bitfield gives Other.
  const Row rows[] = {
      {"empty", {}, io::ErrorKind::InvalidData, "File marked dirty"},
      {"31 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 31), io::ErrorKind::InvalidData, "File too short"},
      {"payload changed", changed, io::ErrorKind::InvalidData, "Hash mismatch"},
      {"count 0", zero_count, io::ErrorKind::Other, "invalid bitfield"},
  };
  for (const auto& row : rows) {
    auto r = decode_bitfield_file(row.file);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error().kind(), row.kind) << row.name;
    EXPECT_EQ(r.error().message(), row.text) << row.name;
  }
}

class TreeFileTest : public ::testing::Test {
protected:
  // The four paths share the hash in hex and differ in their suffix, so blobs with different
  // hashes can use one directory. The callback captures the fixture and counts its calls in
  // protects_.
  BlobContext context(const Hash& hash) {
    fs::path d = dir_.path();
    std::string hex = hash.to_hex();
    return BlobContext{hash,
                       BlobPaths{d / (hex + ".data"), d / (hex + ".otree4"), d / (hex + ".sizes4"), d / (hex + ".bitfield")},
                       InlineLimits{}, [this] { ++protects_; }};
  }
  // A partial blob in its files holding `ranges` of `blob`, with its bitfield file written.
  PartialFileStorage write_partial(const TestBlob& blob, const ChunkRanges& ranges) {
    // The ranges must leave the blob incomplete, because only a PartialFile state can be handed
    // back. The batch itself leaves the bitfield file unwritten; a test that needs it calls
    // sync_all on the result.
    auto ctx = context(blob.hash);
    auto items = blob.items(ranges);
    auto out = TreeFileStorage::write_batch(StorageAbsent{}, items, batch_bitfield(blob.size(), items), ctx);
    EXPECT_TRUE(out) << out.error().report();
    auto* file = out->state.get<PartialFileStorage>();
    EXPECT_NE(file, nullptr) << out->state.name();
    // The storage is moved out of the batch result, so the caller becomes the owner of the partial
    // blob.
    return std::move(*file);
  }
  std::vector<std::string> names() const { return file_names(dir_.path()); }

  kivo::test::TempDir dir_;
  // Counts the callback of every context made in one test, so FirstBatches can add up its four
  // rows.
  int protects_ = 0;
};

TEST_F(TreeFileTest, SyncAllWritesTheBitfieldAndLoadReadsItBackAndMarksItDirty) {
  TestBlob blob(20480);
  auto ctx = context(blob.hash);
  PartialFileStorage stored = write_partial(blob, chunks(0, 16));
  EXPECT_EQ(bf(stored.bitfield()), bf(Bitfield::make(chunks(0, 16), 20480)));
  // This is the step that puts the bitfield on disk; the digest and payload are the same bytes as
  // in the BitfieldFile example.
  ASSERT_TRUE(stored.sync_all(ctx.paths.bitfield));
  EXPECT_EQ(hex_encode(read_file(ctx.paths.bitfield)),
            "b551d72c3cf440a3e174003e8ad3d6c3a22e9d361a46a97d9fb47d06767e2dc1" "0380a0010010");
  { PartialFileStorage dropped = std::move(stored); }

  auto loaded = PartialFileStorage::load(blob.hash, ctx.paths);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(bf(loaded->bitfield()), bf(Bitfield::make(chunks(0, 16), 20480)));
  // Loaded means dirty on disk, even if nothing is ever written again.
  EXPECT_TRUE(fs::exists(ctx.paths.bitfield));
  // An empty file decodes as "File marked dirty". If the process ends before the next sync_all,
  // the following load therefore rebuilds the bitfield instead of believing an outdated one.
  EXPECT_EQ(fs::file_size(ctx.paths.bitfield), 0u);
}

TEST_F(TreeFileTest, ABadOrMissingBitfieldFileIsRebuiltFromDataAndOutboard) {
  // The blob has six groups of 16 chunks, the last one holding 100 bytes. Groups 0 and 2 are
  // present.
  TestBlob blob(5 * 16384 + 100, 2);
  auto ctx = context(blob.hash);
  ChunkRanges present = chunks(0, 16) | chunks(32, 48);
  {
    PartialFileStorage stored = write_partial(blob, present);
    // A bitfield that claims more than is there: only a rebuild may be trusted.
    stored.bitfield() = Bitfield::make(chunks(0, 80), blob.size());
    ASSERT_TRUE(stored.sync_all(ctx.paths.bitfield));
  }
  std::vector<uint8_t> good = read_file(ctx.paths.bitfield);
  std::vector<uint8_t> changed = good;
  // The last byte belongs to the payload, so the digest check fails and the false claim of chunks
  // 0 to 80 is not used.
  changed.back() ^= 1;
  struct Row {
    const char* name;
    std::optional<std::vector<uint8_t>> file;  // none: no file
  };
  const Row rows[] = {
      {"empty (dirty)", std::vector<uint8_t>{}},
      {"31 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 31)},
      {"payload changed", changed},
      {"missing", std::nullopt},
  };
  // Data, outboard and sizes stay the same for all rows. Each row sets up the bitfield file again,
  // because the load before it may have emptied it.
  for (const auto& row : rows) {
    if (row.file) write_file(ctx.paths.bitfield, *row.file);
    else fs::remove(ctx.paths.bitfield);
    auto loaded = PartialFileStorage::load(blob.hash, ctx.paths);
    ASSERT_TRUE(loaded) << row.name;
    // The result must be chunks 0 to 16 and 32 to 48, what the data really holds, and not the 0 to
    // 80 written by sync_all.
    EXPECT_EQ(bf(loaded->bitfield()), bf(Bitfield::make(present, blob.size()))) << row.name;
    if (row.file) {
      EXPECT_EQ(fs::file_size(ctx.paths.bitfield), 0u) << row.name;
    } else {
      EXPECT_FALSE(fs::exists(ctx.paths.bitfield)) << row.name << ": a missing file is not created";
    }
  }
}

TEST_F(TreeFileTest, RebuildKeepsOnlyGroupsThatVerify) {
  TestBlob blob(4 * 16384, 3);
  auto ctx = context(blob.hash);
  {
    // Groups 0, 1 and 3 are written and group 2 is left out.
    auto items = blob.items(chunks(0, 16) | chunks(16, 32) | chunks(48, 64));
    store::util::PartialMemStorage mem;
    ASSERT_TRUE(mem.write_batch(blob.size(), items));
    // Nothing here writes a bitfield file, so the load below has to work out the ranges by
    // verifying the data against the outboard.
    auto file = PartialFileStorage::persist(std::move(mem), ctx.paths);
    ASSERT_TRUE(file);
  }
  // Damage one byte of group 1: its group no longer verifies; groups 0 and 3 still do. Group 2
  // was never written (a hole of zeros).
  {
    auto data = read_file(ctx.paths.data);
    // Offset 16389 is the sixth byte of group 1. One flipped byte costs the whole group, since
    // verification works on groups of 16 chunks and not on single bytes.
    data[16384 + 5] ^= 0xFF;
    write_file(ctx.paths.data, data);
  }
  auto loaded = PartialFileStorage::load(blob.hash, ctx.paths);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(bf(loaded->bitfield()), bf(Bitfield::make(chunks(0, 16) | chunks(48, 64), blob.size())));
}

TEST_F(TreeFileTest, MissingFilesAreCreatedEmptyAndNothingVerifiesWithoutASize) {
  TestBlob blob(40000, 4);
  auto ctx = context(blob.hash);
  // Loading a blob without files succeeds with an empty bitfield and creates data, outboard and
  // sizes, but no bitfield file.
  auto loaded = PartialFileStorage::load(blob.hash, ctx.paths);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(bf(loaded->bitfield()), bf(Bitfield()));
  EXPECT_EQ(names(), (std::vector<std::string>{blob.hash.to_hex() + ".data", blob.hash.to_hex() + ".otree4",
                                              blob.hash.to_hex() + ".sizes4"}));

  // Data and outboard present but the sizes file lost: size 0, and nothing verifies.
  { PartialFileStorage dropped = std::move(*loaded); }
  { PartialFileStorage stored = write_partial(blob, chunks(0, 16)); }
  // The shape of the hash tree follows from the size. Without it the first group cannot be
  // verified, even though its bytes and parents are still on disk.
  fs::remove(ctx.paths.sizes);
  loaded = PartialFileStorage::load(blob.hash, ctx.paths);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->bitfield().is_empty()) << bf(loaded->bitfield());
}

// The sizes file has one 8-byte little-endian slot per group, and a leaf writes the blob size into
// the slot of its own group. Offset 32768 is group 2, so the slot covers bytes 16 to 24 and the
// file is 24 bytes long.
TEST_F(TreeFileTest, SizesFileSlotsAndCurrentSize) {
  TestBlob blob(3 * 16384, 5);
  auto ctx = context(blob.hash);
  PartialFileStorage stored = write_partial(blob, chunks(32, 48));  // the leaf at offset 32768
  auto sizes = read_file(ctx.paths.sizes);
  ASSERT_EQ(sizes.size(), 24u);
  // 3 * 16384 is 49152, or 0xC000, stored with the low byte first.
  EXPECT_EQ(text_of(std::vector<uint8_t>(sizes.begin() + 16, sizes.end())), "00 C0 00 00 00 00 00 00");
  EXPECT_EQ(stored.current_size().value(), 3u * 16384);

  // The current size is the last whole slot. Seven bytes hold none and give 0; twenty bytes hold
  // two, so bytes 8 to 16 count and the four left over are ignored.
  const std::pair<size_t, uint64_t> rows[] = {{0, 0}, {7, 0}, {8, 0x0807060504030201}, {20, 0x100f0e0d0c0b0a09}};
  for (auto [len, expected] : rows) {
    std::vector<uint8_t> file(len);
    for (size_t i = 0; i < len; ++i) file[i] = static_cast<uint8_t>(i + 1);
    write_file(ctx.paths.sizes, file);
    // The same storage object gives a new answer after each rewrite, so current_size must read the
    // file and not a remembered value.
    EXPECT_EQ(stored.current_size().value(), expected) << len << " bytes";
  }
}

// A batch that completes a blob within the inline limit goes from absent to complete in one call.
// The data travels in memory, and no file is created on the way.
TEST_F(TreeFileTest, AWholeSmallBlobInOneBatchStaysInMemory) {
  TestBlob blob(16384, 6);
  auto ctx = context(blob.hash);
  auto items = blob.items(ChunkRanges::all());
  // A blob of exactly one group has no parents, which is why the outboard is empty and its
  // location is NotNeeded.
  ASSERT_EQ(items.size(), 1u);
  auto out = TreeFileStorage::write_batch(StorageAbsent{}, items, batch_bitfield(16384, items), ctx);
  ASSERT_TRUE(out);
  const auto* complete = out->state.get<CompleteStorage>();
  ASSERT_NE(complete, nullptr) << out->state.name();
  ASSERT_TRUE(complete->data.is_mem());
  EXPECT_EQ(*complete->data.mem(), blob.data);
  EXPECT_TRUE(complete->outboard.mem()->empty());
  ASSERT_TRUE(out->entry);
  EXPECT_EQ(out->entry->without_payload().debug_string(),
            "Complete { data_location: Inline(()), outboard_location: NotNeeded }");
  EXPECT_TRUE(names().empty());
  // No file was written, so there was no pending deletion to withdraw.
  EXPECT_EQ(protects_, 0);
}

// Each row writes one first batch to an absent blob and checks the resulting state, the entry to
// record and the bitfield.
TEST_F(TreeFileTest, FirstBatches) {
  TestBlob big(40000, 7);
  TestBlob small(10000, 8);
  struct Row {
    const char* name;
    const TestBlob* blob;
    ChunkRanges ranges;
    bool parents_only;
    std::string state;
    std::optional<std::string> entry;
    Bitfield bitfield;
  };
  // The size is recorded only once the last chunk has been verified. 40000 bytes make 40 chunks,
  // so chunks 32 to 40 give Some(40000), while chunks 16 to 32 leave it None although the bitfield
  // already carries the announced size.
  const Row rows[] = {
      // A leaf ending past 16384: straight to the files.
      {"leaf past the inline limit", &big, chunks(16, 32), false, "PartialFile", "Partial { size: None }",
       Bitfield::make(chunks(16, 32), 40000)},
      // Within the limit but incomplete: still ends in the files (memory never outlives a batch).
      {"small and incomplete", &small, chunks(0, 4), false, "PartialFile", "Partial { size: None }",
       Bitfield::make(chunks(0, 4), 10000)},
      {"holding the last chunk", &big, chunks(32, 40), false, "PartialFile", "Partial { size: Some(40000) }",
       Bitfield::make(chunks(32, 40), 40000)},
      {"parents only", &big, chunks(0, 40), true, "PartialFile", "Partial { size: None }", Bitfield{40000, {}}},
  };
  for (const auto& row : rows) {
    auto ctx = context(row.blob->hash);
    // Three rows share the big blob and therefore its paths. Removing the files gives each row a
    // fresh start; removing a file that does not exist is not an error.
    for (auto* p : {&ctx.paths.data, &ctx.paths.outboard, &ctx.paths.sizes, &ctx.paths.bitfield}) fs::remove(*p);
    auto items = row.blob->items(row.ranges);
    // With the leaves gone the batch carries hashes alone, so the bitfield must stay without
    // ranges.
    if (row.parents_only) std::erase_if(items, [](const auto& i) { return std::holds_alternative<tree::Leaf>(i); });
    auto out = TreeFileStorage::write_batch(StorageAbsent{}, items, batch_bitfield(row.blob->size(), items), ctx);
    ASSERT_TRUE(out) << row.name;
    EXPECT_EQ(out->state.name(), row.state) << row.name;
    ASSERT_EQ(out->entry.has_value(), row.entry.has_value()) << row.name;
    if (row.entry) {
      EXPECT_EQ(out->entry->without_payload().debug_string(), *row.entry) << row.name;
    }
    EXPECT_EQ(bf(out->state.bitfield()), bf(row.bitfield)) << row.name;
    std::string hex = row.blob->hash.to_hex();
    EXPECT_TRUE(fs::exists(ctx.paths.data) && fs::exists(ctx.paths.outboard) && fs::exists(ctx.paths.sizes))
        << row.name;
    EXPECT_FALSE(fs::exists(ctx.paths.bitfield)) << row.name << ": written only when the worker stops";
  }
  EXPECT_EQ(protects_, 4) << "deletions of the files are withdrawn before each first write";
  // The parents reached the outboard file at their pre-order places.
  auto ctx = context(big.hash);
  // The last row sent every parent of the big blob. Its three groups need two parents, 128 bytes,
  // so the file must equal the full outboard.
  EXPECT_EQ(read_file(ctx.paths.outboard), big.outboard.data());
}

// An entry is returned only when there is something new to record. The blob has 49 chunks in four
// groups, and group 0 is there from the start.
TEST_F(TreeFileTest, LaterBatchesReportOnlyANewlyValidatedSizeAndCompletion) {
  TestBlob blob(3 * 16384 + 500, 9);
  auto ctx = context(blob.hash);
  TreeFileStorage state = write_partial(blob, chunks(0, 16));
  struct Step {
    ChunkRanges ranges;
    std::optional<std::string> entry;
    std::string state;
  };
  // Group 1 brings no news. Chunk 48 is the last one and validates the size, 49652; sending it
  // again adds nothing. Group 2 fills the last gap and completes the blob. A batch sent after that
  // leaves it complete and reports no entry.
  const Step steps[] = {
      {chunks(16, 32), std::nullopt, "PartialFile"},
      {chunks(48, 49), "Partial { size: Some(49652) }", "PartialFile"},
      {chunks(48, 49), std::nullopt, "PartialFile"},
      {chunks(32, 48), "Complete { data_location: Owned(49652), outboard_location: Inline(()) }", "Complete"},
      {chunks(0, 16), std::nullopt, "Complete"},
  };
  for (const auto& step : steps) {
    auto items = blob.items(step.ranges);
    // write_batch consumes the state and returns its successor, so the result has to be moved back
    // into state before the next step.
    auto out = TreeFileStorage::write_batch(std::move(state), items, batch_bitfield(blob.size(), items), ctx);
    ASSERT_TRUE(out) << debug_string(step.ranges);
    EXPECT_EQ(out->state.name(), step.state) << debug_string(step.ranges);
    ASSERT_EQ(out->entry.has_value(), step.entry.has_value()) << debug_string(step.ranges);
    if (step.entry) {
      EXPECT_EQ(out->entry->without_payload().debug_string(), *step.entry);
    }
    state = std::move(out->state);
  }
  const auto* complete = state.get<CompleteStorage>();
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(complete->size(), blob.size());
  // At 49652 bytes the data stays in its file, while the outboard of three parents, 192 bytes, is
  // small enough to be held in memory.
  EXPECT_EQ(*complete->outboard.mem(), Bytes::copy_from(blob.outboard.data()));
}

// The inline limit is inclusive: 16384 bytes are stored inline, and one byte more keeps the data
// in its file.
TEST_F(TreeFileTest, IntoCompleteChoosesInlineOrOwnedAndReadsExactlyTheSize) {
  struct Row {
    uint64_t size;
    std::string entry;
  };
  const Row rows[] = {
      {16384, "Complete { data_location: Inline(()), outboard_location: NotNeeded }"},
      {16385, "Complete { data_location: Owned(16385), outboard_location: Inline(()) }"},
  };
  for (const auto& row : rows) {
    // The size also serves as the seed, so the two rows get different content, hashes and paths.
    TestBlob blob(row.size, row.size);
    auto ctx = context(blob.hash);
    auto items = blob.items(ChunkRanges::all());
    store::util::PartialMemStorage mem;
    ASSERT_TRUE(mem.write_batch(blob.size(), items));
    auto file = PartialFileStorage::persist(std::move(mem), ctx.paths);
    ASSERT_TRUE(file);
    // into_complete takes the storage as an rvalue, so the partial blob is used up whether or not
    // the call succeeds.
    auto complete = std::move(*file).into_complete(row.size, InlineLimits{});
    ASSERT_TRUE(complete) << row.size;
    EXPECT_EQ(complete->state.without_payload().debug_string(), row.entry);
    if (complete->storage.data.is_mem()) {
      EXPECT_EQ(*complete->storage.data.mem(), blob.data);
    }
    if (row.size == 16385) {
      // 16385 bytes are two groups, which need one parent: a pair of 32-byte hashes, 64 bytes.
      EXPECT_EQ(complete->storage.outboard.mem()->size(), 64u);
    }
  }

  // A data file shorter than the size it is completed with is an error, not a short blob.
  TestBlob blob(10000, 10);
  auto ctx = context(blob.hash);
  store::util::PartialMemStorage mem;
  auto items = blob.items(ChunkRanges::all());
  ASSERT_TRUE(mem.write_batch(blob.size(), items));
  auto file = PartialFileStorage::persist(std::move(mem), ctx.paths);
  ASSERT_TRUE(file);
  // The data file is cut 1000 bytes short behind the storage's back, so the read of 10000 bytes
  // must notice the missing end.
  fs::resize_file(ctx.paths.data, 9000);
  auto complete = std::move(*file).into_complete(10000, InlineLimits{});
  ASSERT_FALSE(complete);
  EXPECT_EQ(complete.error().kind(), io::ErrorKind::UnexpectedEof);
}

TEST_F(TreeFileTest, APoisonedBlobRefusesWritesWithItsCause) {
  TestBlob blob(40000, 11);
  auto ctx = context(blob.hash);
  auto items = blob.items(chunks(0, 16));
  io::Error cause(io::ErrorKind::StorageFull, "write /s/data/x.data: No space left on device (os error 28)");
  auto out = TreeFileStorage::write_batch(TreeFileStorage::poisoned(AnyError(cause)), items,
                                          batch_bitfield(blob.size(), items), ctx);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "poisoned storage");
  // The outer message says "poisoned storage", but the kind is that of the cause, so callers can
  // still tell a full disk from other failures. The report joins both texts.
  EXPECT_EQ(out.error().kind(), io::ErrorKind::StorageFull);
  EXPECT_EQ(out.error().report(), "poisoned storage: " + cause.message());
  // The refusal comes before any file is touched.
  EXPECT_TRUE(names().empty());
}

TEST_F(TreeFileTest, AParentFarIntoAHugeBlobCostsItsPairNotItsOffset) {
  // A peer announces 1 TiB and sends the last parent of the pre-order first. Before any leaf the
  // blob is in memory; its outboard must not be allocated up to that offset.
  uint64_t size = uint64_t{1} << 40;
  // 2^40 bytes in groups of 2^14 make 2^26 groups, and the parent over the last two of them comes
  // last in pre-order.
  tree::ChunkTree geometry(size, tree::kBlockSize);
  uint64_t groups = geometry.blocks();
  tree::TreeNode last_parent = geometry.chunk_node(groups - 2);  // the pair of the last two groups
  ASSERT_TRUE(geometry.pre_order_offset(last_parent));
  Hash hash = Hash::make("huge");
  auto ctx = context(hash);
  std::vector<tree::TreeContentItem> items{tree::Parent{last_parent, {}}};
  auto out = TreeFileStorage::write_batch(StorageAbsent{}, items, Bitfield{size, {}}, ctx);
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(out->state.name(), "PartialFile");
  // The file ends right behind the one pair written: its length is the pair's index plus one,
  // times 64. That is close to 4 GiB of length for 64 bytes of content.
  EXPECT_EQ(fs::file_size(ctx.paths.outboard), (*geometry.pre_order_offset(last_parent) + 1) * 64);
}

TEST(TreeFileHandleTest, ReadersReportUnloadedAbsentAndPoisonedStates) {
  // Both readers are created once, before any state is set, so each read has to look at the
  // handle's current state.
  TreeFileHandle handle;
  DataReader data(handle);
  OutboardReader outboard(handle);
  std::vector<uint8_t> buf(8);
  struct Row {
    TreeFileStorage state;
    io::ErrorKind kind;
    std::string text;
  };
  std::vector<Row> rows;
  // An unloaded or loading blob reports Other, and just the absent one reports NotFound, so "not
  // known yet" is not mistaken for "does not exist".
  rows.push_back({TreeFileStorage(), io::ErrorKind::Other, "initial"});
  rows.push_back({StorageLoading{}, io::ErrorKind::Other, "loading"});
  rows.push_back({StorageAbsent{}, io::ErrorKind::NotFound, "entity not found"});
  rows.push_back({TreeFileStorage::poisoned(), io::ErrorKind::Other, "poisoned storage"});
  for (auto& row : rows) {
    handle.modify([&](TreeFileStorage& s) {
      s = std::move(row.state);
      return true;
    });
    auto d = data.read_bytes_at(0, 1);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind(), row.kind);
    EXPECT_EQ(d.error().message(), row.text);
    auto o = outboard.read_at(0, buf);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message(), row.text);
  }
  handle.modify([](TreeFileStorage& s) {
    s = CompleteStorage{Bytes::copy_from(std::string_view("hello")), Bytes::copy_from(std::string_view("ob"))};
    return true;
  });
  EXPECT_EQ(data.read_bytes_at(1, 3)->as_string_view(), "ell");
  // Bytes 3 to 6 pass the end of the five-byte blob, and read_bytes_at fails instead of returning
  // "lo".
  EXPECT_EQ(data.read_bytes_at(3, 3).error().message(), "Read past end of buffer");
  // The outboard reader may return less than asked: from offset 1 of "ob" one byte is left, and at
  // the end it gives 0.
  EXPECT_EQ(outboard.read_at(1, buf).value(), 1u);
  EXPECT_EQ(outboard.read_at(2, buf).value(), 0u);
}

TEST(TreeFileHandleTest, CompletingAHandleReplacesOnlyAbsentOrPartialStatesAndAlwaysPublishes) {
  TreeFileHandle handle;
  // Subscribed before the first change, so the check on sub below shows that it follows later
  // states.
  auto sub = handle.subscribe();
  handle.modify([](TreeFileStorage& s) {
    s = CompleteStorage{Bytes::copy_from(std::string_view("first")), Bytes()};
    return true;
  });
  uint64_t before = handle.version();
  // The two contents differ in length, 5 and 7 bytes, so the bitfield's size tells which one the
  // handle kept. The first stays, yet the version rises.
  handle.complete(CompleteStorage{Bytes::copy_from(std::string_view("second!")), Bytes()});
  EXPECT_GT(handle.version(), before);
  EXPECT_EQ(handle.read([](const TreeFileStorage& s) { return s.bitfield().size; }), 5u);

  handle.modify([](TreeFileStorage& s) {
    s = StorageAbsent{};
    return true;
  });
  // From the absent state the same call does replace the storage, and the subscriber sees the
  // complete bitfield of size 7.
  handle.complete(CompleteStorage{Bytes::copy_from(std::string_view("second!")), Bytes()});
  EXPECT_EQ(handle.read([](const TreeFileStorage& s) { return s.bitfield().size; }), 7u);
  EXPECT_EQ(bf(sub.bitfield()), bf(Bitfield::complete(7)));

  // A reset returns the handle to its unloaded state, whatever it held before.
  handle.reset();
  EXPECT_TRUE(handle.read([](const TreeFileStorage& s) { return s.is<StorageInitial>(); }));
}

}  // namespace
