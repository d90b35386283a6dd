// Store options, per-blob file names, temporary names and chunk coverage of leaves.
#include <gtest/gtest.h>

#include <set>

#include "blobs/src/store/fs/options.hpp"

namespace {

using namespace kivo::blobs;
using namespace kivo::blobs::store::fs;

Hash hash_of(uint8_t first) {
  std::array<uint8_t, 32> b{};
  b[0] = first;
  b[31] = 0xab;
  return Hash(b);
}

TEST(StoreOptions, DefaultsBelowTheRoot) {
  Options o = Options::make("/s");
  EXPECT_EQ(o.path.data_dir, "/s/data");
  EXPECT_EQ(o.path.temp_dir, "/s/temp");
  EXPECT_EQ(o.inline_.max_inline_data, 16384u);
  EXPECT_EQ(o.inline_.max_inline_outboard, 16384u);
  // This limit is why 10001 queued reads split into two read transactions in the actor test.
  EXPECT_EQ(o.batch.max_read_commands, 10000u);
  EXPECT_EQ(o.batch.max_write_commands, 1000u);
  EXPECT_EQ(o.batch.max_batch_time, std::chrono::seconds(1));
  // Joined as given: a relative root stays relative.
  EXPECT_EQ(Options::make("rel/store").path.data_dir, "rel/store/data");
}

TEST(StoreOptions, InlineLimitAndOutboardSizes) {
  Options o = Options::make("/s");
  // The limit is inclusive: 16384 bytes are still inlined, 16385 are not.
  for (uint64_t size : {0ull, 1ull, 16384ull}) EXPECT_TRUE(o.is_inlined_all(size)) << size;
  for (uint64_t size : {16385ull, 1ull << 20}) EXPECT_FALSE(o.is_inlined_all(size)) << size;
  struct Row {
    uint64_t size, outboard;
  };
  // The outboard takes 64 bytes for each 16 KiB group after the first, and a partly filled group
  // counts. So 16385 bytes make two groups and 64 bytes, and 49153 bytes make four groups and 3 *
  // 64 = 192.
  for (Row r : {Row{0, 0}, Row{16384, 0}, Row{16385, 64}, Row{32768, 64}, Row{32769, 128}, Row{49152, 128},
                Row{49153, 192}})
    EXPECT_EQ(raw_outboard_size(r.size), r.outboard) << r.size;
  // A tighter outboard limit alone decides for larger blobs.
  o.inline_.max_inline_data = 1 << 20;
  // Both limits must hold. 32768 bytes need an outboard of 64, which just fits; 32769 need 128,
  // which does not, though the data is far below its own limit.
  o.inline_.max_inline_outboard = 64;
  EXPECT_TRUE(o.is_inlined_all(32768));
  EXPECT_FALSE(o.is_inlined_all(32769));
}

TEST(StoreOptions, PerBlobFilesDifferOnlyInTheirSuffix) {
  PathOptions p = Options::make("/s").path;
  Hash h = hash_of(0x01);
  std::string hex = h.to_hex();
  EXPECT_EQ(p.data_path(h), std::filesystem::path("/s/data/" + hex + ".data"));
  EXPECT_EQ(p.outboard_path(h), std::filesystem::path("/s/data/" + hex + ".otree4"));
  EXPECT_EQ(p.sizes_path(h), std::filesystem::path("/s/data/" + hex + ".sizes4"));
  EXPECT_EQ(p.bitfield_path(h), std::filesystem::path("/s/data/" + hex + ".bitfield"));
}

TEST(StoreOptions, TemporaryNamesAreFreshHex) {
  PathOptions p = Options::make("/s").path;
  std::set<std::string> names;
  for (int i = 0; i < 100; ++i) {
    auto path = p.temp_file_name();
    EXPECT_EQ(path.parent_path(), "/s/temp");
    std::string name = path.filename().string();
    // 32 hex digits and the five characters of ".temp". Checked with ASSERT because substr(32)
    // below would throw on a shorter name.
    ASSERT_EQ(name.size(), 37u);
    EXPECT_EQ(name.substr(32), ".temp");
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), 32u) << name;
    names.insert(name);
  }
  // The set drops duplicates, so a full count means that no name came twice.
  EXPECT_EQ(names.size(), 100u);
}

TEST(StoreOptions, ChunkRangeOfLeaves) {
  using kivo::tree::ChunkNum;
  using kivo::tree::ChunkRanges;
  struct Row {
    uint64_t offset, len;
    ChunkRanges want;
  };
  // Chunks are 1024 bytes, and both ends of the range are rounded up. Offset 1 with length 1023
  // gives 1 to 1, which is empty; length 1024 ends at byte 1025 and gives 1 to 2. A short leaf at
  // a chunk's start, such as 0+1000, still counts as that chunk. In the last row offset plus
  // length exceeds 64 bits, and the result is empty.
  for (const Row& r : {Row{0, 16384, ChunkRanges::range(ChunkNum(0), ChunkNum(16))},
                       Row{0, 1000, ChunkRanges::range(ChunkNum(0), ChunkNum(1))},
                       Row{16384, 1, ChunkRanges::range(ChunkNum(16), ChunkNum(17))},
                       Row{5, 0, ChunkRanges()},
                       Row{1, 1023, ChunkRanges()},
                       Row{1, 1024, ChunkRanges::range(ChunkNum(1), ChunkNum(2))},
                       Row{~0ull - 10, 100, ChunkRanges()}})
    EXPECT_EQ(chunk_range(r.offset, r.len), r.want) << r.offset << "+" << r.len;
  // A local type is enough: the overload needs just an offset and data, whose size is the length.
  // Here bytes 2048 to 4096 are chunks 2 and 3.
  struct Leaf {
    uint64_t offset;
    std::vector<uint8_t> data;
  };
  EXPECT_EQ(chunk_range(Leaf{2048, std::vector<uint8_t>(2048)}), ChunkRanges::range(ChunkNum(2), ChunkNum(4)));
}

TEST(StoreOptions, EntityDeadError) {
  kivo::io::Error e = err_entity_dead();
  // Other is also the kind of a failed command's error, so the message is what identifies this
  // one.
  EXPECT_EQ(e.kind(), kivo::io::ErrorKind::Other);
  EXPECT_EQ(e.message(), "entity is dead");
}

}  // namespace
