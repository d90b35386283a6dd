// The hashing pass of imports: root and outboard equal to the tree's in-memory outboard for every
// source kind, the in-memory/temporary-file split at the inline outboard limit, the progress
// items, and the failures (short source, requester gone).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "blobs/src/store/fs/import/outboard.hpp"
#include "tests/blobs/import_fixture.hpp"

namespace kivo::blobs::test {
namespace {

using store::fs::File;
using namespace store::fs::import;

// Runs compute_outboard over bytes in memory, temporary files and referenced files, and compares
// root, outboard and queued progress texts with those expected for a TestBlob of the same size.
// Two parameterized suites vary the size, the source and the thread count; the single tests fix
// the pair layout and the outcome for short, grown or abandoned input. The call is synchronous and
// the channel is drained afterwards, so it needs a slot per 16384-byte group wherever the whole
// list is compared.
enum class Kind { Memory, TempFile, External };

struct Case {
  uint64_t size;
  Kind kind;
};

class ComputeOutboard : public ::testing::TestWithParam<Case> {
protected:
  StoreDir store;
  ImportSource source_of(const Bytes& data, Kind kind) {
    if (kind == Kind::Memory) return ImportSource(MemorySource{data});
    // Written to the store's top folder, not its temp folder, even for TempFile; otherwise the
    // check that an in-memory outboard leaves the temp folder empty would fail.
    fs::path p = store.write_file("source", data);
    auto file = File::open_read(p);
    EXPECT_TRUE(file);
    if (kind == Kind::TempFile) return ImportSource(TempFileSource{p, std::move(*file), data.size()});
    return ImportSource(ExternalSource{p, std::move(*file), data.size()});
  }
};

// 16384 is one chunk group; 16385 two; 32769 three (the right subtree a single group);
// 4210688 = 257 groups, the largest outboard kept in memory (16384 bytes); one more byte gives
// 258 groups and a 16448-byte outboard in a temporary file.
TEST_P(ComputeOutboard, EqualsTheTreeOutboard) {
  auto [size, kind] = GetParam();
  TestBlob blob(size, size);
  // The longest list here has 258 items, for 4210689 bytes. A full channel drops Hashing items, so
  // too few slots would fail the last comparison though the hash is right.
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(1024);
  auto entry = compute_outboard(source_of(blob.data, kind), BlobFormat::HashSeq, Scope{7}, *store.options, tx);
  ASSERT_TRUE(entry) << entry.error().report();
  EXPECT_EQ(entry->hash, blob.hash);
  EXPECT_EQ(entry->hash, Hash::make(blob.data.span()));
  EXPECT_EQ(entry->format, BlobFormat::HashSeq);
  EXPECT_EQ(entry->scope, Scope{7});
  EXPECT_EQ(entry->source.size(), size);
  // Index in the source variant: 0 temporary file, 1 external, 2 memory. Hashing must not change
  // the kind of source, and reordering the alternatives breaks this check.
  EXPECT_EQ(entry->source.value().index(), static_cast<size_t>(kind == Kind::Memory ? 2 : kind == Kind::TempFile ? 0 : 1));

  const auto& expected = blob.outboard.data();
  EXPECT_EQ(expected.size(), store::fs::raw_outboard_size(size));
  if (expected.size() <= 16384) {
    ASSERT_TRUE(entry->outboard.is_mem());
    EXPECT_EQ(entry->outboard.mem()->to_vector(), expected);
    EXPECT_TRUE(store.temp_files().empty());
  } else {
    ASSERT_FALSE(entry->outboard.is_mem());
    const fs::path& p = *entry->outboard.file();
    EXPECT_EQ(p.parent_path(), store.options->path.temp_dir);
    EXPECT_EQ(p.extension(), ".temp");
    EXPECT_EQ(read_file(p), expected);
    EXPECT_EQ(expected.size(), 16448u);
  }
  // An empty blob counts as one group, so size 0 still expects Hashing(0).
  EXPECT_EQ(drain(rx), hashing_items(size));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ComputeOutboard,
    ::testing::Values(Case{0, Kind::Memory}, Case{0, Kind::External}, Case{1, Kind::TempFile},
                      Case{16384, Kind::Memory}, Case{16384, Kind::External}, Case{16385, Kind::Memory},
                      Case{16385, Kind::TempFile}, Case{32769, Kind::External}, Case{4210688, Kind::Memory},
                      Case{4210688, Kind::TempFile}, Case{4210689, Kind::Memory}, Case{4210689, Kind::TempFile},
                      Case{4210689, Kind::External}));

// A file hashed on several threads: the same root and outboard as one thread, in memory or in a
// temporary file, and one `Hashing` item per group in order, for sizes around the chunk, the
// group and the 16 MiB subtree that one thread hashes at a time.
class ComputeOutboardThreads : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ComputeOutboardThreads, EqualsTheSingleThreadedPass) {
  const uint64_t size = GetParam();
  StoreDir store;
  TestBlob blob(size, size + 3);
  fs::path p = store.write_file("source", blob.data);
  for (unsigned threads : {0u, 1u, 4u}) {
    auto file = File::open_read(p);
    ASSERT_TRUE(file);
    // One slot per group and some spare: 48 MiB + 5 bytes make 3073 groups against 3088 slots, so
    // no item is dropped.
    auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(size / 16384 + 16);
    auto entry = compute_outboard(ImportSource(ExternalSource{p, std::move(*file), size}), BlobFormat::Raw, Scope{},
                                  *store.options, tx, ProgressWake::Now, threads);
    ASSERT_TRUE(entry) << entry.error().report();
    EXPECT_EQ(entry->hash, blob.hash) << size << " threads " << threads;
    EXPECT_EQ(entry->hash, Hash::make(blob.data.span()));
    const auto& expected = blob.outboard.data();
    // The returned form picks the branch and the size check ties it to the limit: 16385 bytes need
    // one 64-byte pair and stay in memory, 16 MiB needs 1023 pairs, 65472 bytes, and goes to a
    // file.
    if (entry->outboard.is_mem()) {
      EXPECT_LE(expected.size(), 16384u);
      EXPECT_EQ(entry->outboard.mem()->to_vector(), expected) << size << " threads " << threads;
    } else {
      EXPECT_GT(expected.size(), 16384u);
      EXPECT_EQ(read_file(*entry->outboard.file()), expected) << size << " threads " << threads;
    }
    EXPECT_EQ(drain(rx), hashing_items(size)) << size << " threads " << threads;
  }
}

// 16 MiB + 16385 leaves the second subtree two groups and so a pair of its own; 48 MiB + 5 joins
// three full subtrees with one of 5 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, ComputeOutboardThreads,
                         ::testing::Values(0, 1, 1023, 1024, 1025, 16383, 16384, 16385, 16 * 1024 * 1024 - 1,
                                           16 * 1024 * 1024, 16 * 1024 * 1024 + 1, 16 * 1024 * 1024 + 16385,
                                           32 * 1024 * 1024 + 1, 48 * 1024 * 1024 + 5));

TEST(ComputeOutboardDetail, RequesterGoneStopsTheThreads) {
  StoreDir store;
  TestBlob blob(2 * 16 * 1024 * 1024 + 10);
  fs::path p = store.write_file("src", blob.data);
  mpsc::Sender<proto::AddProgressItem> tx;
  {
    // The receiver dies with this block while the sender moves out, which leaves a channel nobody
    // can read. With rx in the outer scope the sends would succeed.
    auto [t, rx] = mpsc::channel<proto::AddProgressItem>(16);
    tx = std::move(t);
  }
  ImportSource source(ExternalSource{p, std::move(*File::open_read(p)), blob.size()});
  auto entry = compute_outboard(std::move(source), BlobFormat::Raw, Scope{}, *store.options, tx, ProgressWake::Now, 4);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), io::ErrorKind::BrokenPipe);
}

TEST(ComputeOutboardDetail, ThreeGroupsLayout) {
  // Root pair first (left = value of groups 0-1, right = group 2), then the pair of groups 0 and 1.
  StoreDir store;
  TestBlob blob(2 * 16384 + 100);
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(16);
  auto entry = compute_outboard(ImportSource(MemorySource{blob.data}), BlobFormat::Raw, Scope{}, *store.options, tx);
  ASSERT_TRUE(entry);
  const Bytes& ob = *entry->outboard.mem();
  // Three groups take two pairs of 64 bytes, so the 32-byte values start at 0, 32, 64 and 96.
  ASSERT_EQ(ob.size(), 128u);
  // The first argument is the chunk where the group starts, at 16 chunks of 1024 bytes per group.
  auto g0 = tree::HashMode::hash_subtree(0, blob.data.span().subspan(0, 16384), false);
  auto g1 = tree::HashMode::hash_subtree(16, blob.data.span().subspan(16384, 16384), false);
  auto g2 = tree::HashMode::hash_subtree(32, blob.data.span().subspan(32768), false);
  auto left = tree::HashMode::parent_cv(g0, g1, false);
  EXPECT_TRUE(std::equal(left.bytes.begin(), left.bytes.end(), ob.begin()));
  EXPECT_TRUE(std::equal(g2.bytes.begin(), g2.bytes.end(), ob.begin() + 32));
  EXPECT_TRUE(std::equal(g0.bytes.begin(), g0.bytes.end(), ob.begin() + 64));
  EXPECT_TRUE(std::equal(g1.bytes.begin(), g1.bytes.end(), ob.begin() + 96));
  // The top pair is hashed with the root flag set; its value is the entry's hash and is not stored
  // in the outboard.
  EXPECT_EQ(entry->hash.as_bytes()[0], tree::HashMode::parent_cv(left, g2, true).bytes[0]);
  EXPECT_EQ(entry->hash, Hash(tree::HashMode::parent_cv(left, g2, true).bytes));
}

TEST(ComputeOutboardDetail, FilePositionDoesNotMatter) {
  // A spilled stream leaves its file positioned at the end.
  StoreDir store;
  TestBlob blob(40000);
  fs::path p = store.write_file("spilled", blob.data);
  auto file = File::open_read(p);
  ASSERT_TRUE(file);
  // The offset belongs to the open file and moves with it into the source; a pass reading on from
  // there would find the end at once.
  ASSERT_EQ(::lseek(file->fd(), 0, SEEK_END), 40000);
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(16);
  auto entry = compute_outboard(ImportSource(TempFileSource{p, std::move(*file), 40000}), BlobFormat::Raw, Scope{},
                                *store.options, tx);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hash, blob.hash);
}

TEST(ComputeOutboardDetail, ShortSourceFailsAndLeavesTheOutboardFile) {
  StoreDir store;
  TestBlob blob(4210689);
  // The 4000000 bytes present would need just 244 pairs, 15616 bytes, and fit in memory. The
  // recorded size needs 16448, so the temporary file is used before the source runs out.
  fs::path p = store.write_file("short", blob.data.slice(0, 4000000));
  auto file = File::open_read(p);
  ASSERT_TRUE(file);
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(1024);
  auto entry = compute_outboard(ImportSource(ExternalSource{p, std::move(*file), 4210689}), BlobFormat::Raw, Scope{},
                                *store.options, tx);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), io::ErrorKind::UnexpectedEof);
  EXPECT_EQ(store.temp_files().size(), 1u);
}

TEST(ComputeOutboardDetail, ReadsOnlyTheRecordedSize) {
  // A referenced file that grew after its size was taken is hashed as it was.
  StoreDir store;
  TestBlob blob(20000);
  fs::path p = store.write_file("grown", blob.data);
  {
    // The stream is a temporary and closes at the end of the statement, so the 10 extra bytes are
    // in the file before it is opened. 20010 bytes are two groups like 20000, so only the hash
    // shows whether they were read.
    std::ofstream(p, std::ios::binary | std::ios::app) << "more bytes";
  }
  auto file = File::open_read(p);
  ASSERT_TRUE(file);
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(16);
  auto entry = compute_outboard(ImportSource(ExternalSource{p, std::move(*file), 20000}), BlobFormat::Raw, Scope{},
                                *store.options, tx);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hash, blob.hash);
}

TEST(ComputeOutboardDetail, FullChannelDropsItemsOnly) {
  StoreDir store;
  TestBlob blob(10 * 16384);
  // Nobody reads during the pass, so the first 3 of 10 items fill the channel and the other 7 are
  // lost. Full is no error, closed is.
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(3);
  auto entry = compute_outboard(ImportSource(MemorySource{blob.data}), BlobFormat::Raw, Scope{}, *store.options, tx);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->hash, blob.hash);
  EXPECT_EQ(drain(rx), (std::vector<std::string>{"Hashing(0)", "Hashing(16384)", "Hashing(32768)"}));
}

TEST(ComputeOutboardDetail, RequesterGoneIsBrokenPipe) {
  for (Kind kind : {Kind::Memory, Kind::TempFile}) {
    StoreDir store;
    TestBlob blob(100000);
    mpsc::Sender<proto::AddProgressItem> tx;
    {
      auto [t, rx] = mpsc::channel<proto::AddProgressItem>(16);
      tx = std::move(t);
    }
    ImportSource source = ImportSource(MemorySource{blob.data});
    if (kind == Kind::TempFile) {
      fs::path p = store.write_file("src", blob.data);
      source = ImportSource(TempFileSource{p, std::move(*File::open_read(p)), blob.size()});
    }
    auto entry = compute_outboard(std::move(source), BlobFormat::Raw, Scope{}, *store.options, tx);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().kind(), io::ErrorKind::BrokenPipe);
  }
}

}  // namespace
}  // namespace kivo::blobs::test
