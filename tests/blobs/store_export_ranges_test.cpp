// The store's plain byte-range export: pieces of at most 1024 bytes from each range's start, cut
// at the blob's size, and only of chunks the bitfield holds.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "tests/blobs/store_fs_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::test;

// The end is exclusive: 100 to 2148 covers 2048 bytes, which makes two full pieces.
RangeSet<uint64_t> bytes_range(uint64_t a, uint64_t b) { return RangeSet<uint64_t>::range(a, b); }

// "OFFSET+LEN" per piece (checking the piece's bytes against `blob`), "error: TEXT" for a failure.
asio::awaitable<std::vector<std::string>> export_ranges(Store store, Hash hash, RangeSet<uint64_t> ranges,
                                                        const TestBlob* blob) {
  proto::ExportRangesRequest req{hash, std::move(ranges)};
  api::StoreClient client = store.client();
  auto starting = client.server_streaming(std::move(req), 32);
  auto items = co_await std::move(starting);
  std::vector<std::string> out;
  if (!items) co_return out;
  for (;;) {
    auto next = items->recv();
    auto item = co_await std::move(next);
    if (!item) break;
    if (auto* data = std::get_if<proto::export_ranges::Data>(&*item)) {
      out.push_back(std::to_string(data->offset) + "+" + std::to_string(data->data.size()));
      // `blob` is null when the test has no content to compare with. An empty piece at the blob's
      // end compares two empty ranges.
      if (blob) {
        std::vector<uint8_t> want(blob->data.begin() + data->offset, blob->data.begin() + data->offset + data->data.size());
        EXPECT_TRUE(std::vector<uint8_t>(data->data.begin(), data->data.end()) == want) << out.back();
      }
    } else if (auto* failed = std::get_if<proto::export_ranges::Failed>(&*item)) {
      out.push_back(std::string("error ") + std::string(tree::io_kind_name(failed->error.kind())) + ": " +
                    failed->error.message());
    } else {
      // No test expects this text, so an item of another kind makes the comparison fail instead of
      // passing unseen.
      out.push_back("size item");
    }
  }
  co_return out;
}

TEST(StoreExportRanges, PiecesOfACompleteBlob) {
  kivo::test::TempDir dir;
  TestBlob blob(3000, 21);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r, import(*store, blob, ChunkRanges::all()));
    CO_ASSERT_TRUE(r);
    struct Case {
      RangeSet<uint64_t> ranges;
      std::vector<std::string> want;
    };
    // Pieces count from the start of the range and not from chunk borders, so 100 is followed by
    // 1124. Ends past 3000 are cut: 2500 to 10000 gives 500 bytes. A range wholly past the end
    // gives one empty piece at 3000, while an empty set gives no item.
    std::vector<Case> cases = {
        {bytes_range(100, 2148), {"100+1024", "1124+1024"}},
        {bytes_range(0, 2500), {"0+1024", "1024+1024", "2048+452"}},
        {bytes_range(2500, 10000), {"2500+500"}},
        {RangeSet<uint64_t>::from(2900), {"2900+100"}},
        {bytes_range(5000, 6000), {"3000+0"}},
        {bytes_range(10, 20) | bytes_range(1500, 1600), {"10+10", "1500+100"}},
        {RangeSet<uint64_t>(), {}},
    };
    for (auto& c : cases) {
      AWAIT(got, export_ranges(*store, blob.hash, c.ranges, &blob));
      EXPECT_EQ(got, c.want);
    }
    AWAIT(missing, export_ranges(*store, Hash::make("nothing"), bytes_range(0, 10), nullptr));
    CO_ASSERT_EQ(missing.size(), 1u);
    // rfind with position 0 matches only at the start, so the rest of the message is left open.
    EXPECT_EQ(missing[0].rfind("error NotFound", 0), 0u) << missing[0];
    close(store);
  });
}

TEST(StoreExportRanges, AMissingChunkEndsTheStreamBeforeItsRange) {
  kivo::test::TempDir dir;
  TestBlob blob(100 * 1024, 22);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // The first group and the last one (which validates the size).
    AWAIT(r, import(*store, blob, chunks(0, 16) | chunks_from(96)));
    CO_ASSERT_TRUE(r);
    // The first range gives 1024 + 476 = 1500 bytes. The second crosses byte 16384, where the held
    // chunks stop, and sends nothing, not even its present bytes from 16000 on: the third item is
    // already the error.
    AWAIT(got, export_ranges(*store, blob.hash, bytes_range(0, 1500) | bytes_range(16000, 17000), &blob));
    CO_ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "0+1024");
    EXPECT_EQ(got[1], "1024+476");
    EXPECT_EQ(got[2].rfind("error Other: missing range: ", 0), 0u) << got[2];
    EXPECT_NE(got[2].find(", present: "), std::string::npos) << got[2];
    // Byte 100000 lies in chunk 97, within the held tail that starts at chunk 96. The remaining
    // 2400 of 102400 bytes split into 1024 + 1024 + 352.
    AWAIT(tail, export_ranges(*store, blob.hash, RangeSet<uint64_t>::from(100000), &blob));
    EXPECT_EQ(tail, (std::vector<std::string>{"100000+1024", "101024+1024", "102048+352"}));
    close(store);
  });
}

}  // namespace
