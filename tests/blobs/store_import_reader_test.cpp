// Importing a verified stream read from a connection (an in-memory stream pair): only verified
// items reach the store, the stream is left right after the blob, and the failures say whose
// they are (the store's first, then the stream's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blobs/src/util/stream/memory.hpp"
#include "tests/blobs/store_fs_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::test;

std::vector<uint8_t> encoded(const TestBlob& blob, const ChunkRanges& ranges) {
  std::vector<uint8_t> out;
  tree::SharedBytesReader reader(blob.data);
  EXPECT_TRUE(tree::encode_ranges_validated(reader, blob.outboard, ranges, out));
  return out;
}

std::vector<uint8_t> le_size(uint64_t n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  return out;
}

// Writes `bytes` into a new stream and finishes it; returns the receiving half.
asio::awaitable<std::unique_ptr<RecvStream>> stream_of(std::vector<uint8_t> bytes) {
  Executor ex = co_await asio::this_coro::executor;
  auto [a, b] = memory_stream_pair(ex);
  auto writing = a.send->send_bytes(Bytes(std::move(bytes)));
  auto written = co_await std::move(writing);
  EXPECT_TRUE(written);
  auto finishing = a.send->finish();
  auto finished = co_await std::move(finishing);
  EXPECT_TRUE(finished);
  co_return std::move(b.recv);
}

api::Store stopped_store() {
  auto [tx, rx] = mpsc::channel<proto::Command>(1);
  { auto gone = std::move(rx); }
  return api::Store(api::StoreClient(std::move(tx)));
}

TEST(StoreImportTreeReader, ImportsAVerifiedStreamAndLeavesTheRest) {
  kivo::test::TempDir dir;
  TestBlob blob(100 * 1024, 41);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    std::vector<uint8_t> bytes = encoded(blob, ChunkRanges::all());
    bytes.push_back('x');
    AWAIT(stream, stream_of(std::move(bytes)));
    AWAIT(r, store->blobs().import_tree_reader(blob.hash, ChunkRanges::all(), *stream));
    CO_ASSERT_TRUE(r);
    AWAIT(rest, stream->recv_bytes(10));
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(std::string(rest->begin(), rest->end()), "x");
    AWAIT(got, store->blobs().get_bytes(blob.hash));
    CO_ASSERT_TRUE(got);
    EXPECT_TRUE(*got == blob.data);
    close(store);
  });
}

TEST(StoreImportTreeReader, SizeZero) {
  run([&]() -> asio::awaitable<void> {
    // No request is made for the empty blob: a stopped store does not matter.
    api::Store store = stopped_store();
    std::vector<uint8_t> bytes = le_size(0);
    bytes.push_back('y');
    AWAIT(stream, stream_of(bytes));
    AWAIT(ok, store.blobs().import_tree_reader(Hash::make(std::string_view()), ChunkRanges::all(), *stream));
    CO_ASSERT_TRUE(ok);
    AWAIT(rest, stream->recv_bytes(10));
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(std::string(rest->begin(), rest->end()), "y");

    AWAIT(other, stream_of(le_size(0)));
    AWAIT(bad, store.blobs().import_tree_reader(Hash::make("not empty"), ChunkRanges::all(), *other));
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), api::RequestErrorKind::Inner);
    EXPECT_EQ(bad.error().to_api_error().io_error().message(), "invalid size for hash");

    // A short header is the stream's error.
    AWAIT(shorter, stream_of({1, 2, 3}));
    AWAIT(cut, store.blobs().import_tree_reader(Hash::make("x"), ChunkRanges::all(), *shorter));
    CO_ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), api::RequestErrorKind::Inner);
  });
}

TEST(StoreImportTreeReader, AStoppedStoreFailsAfterTheHeaderWithoutReadingItems) {
  TestBlob blob(40 * 1024, 42);
  run([&]() -> asio::awaitable<void> {
    api::Store store = stopped_store();
    AWAIT(stream, stream_of(encoded(blob, ChunkRanges::all())));
    AWAIT(r, store.blobs().import_tree_reader(blob.hash, ChunkRanges::all(), *stream));
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), api::RequestErrorKind::Rpc);
    AWAIT(rest, stream->recv_bytes(1 << 20));
    CO_ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), blob.size() + 2 * 64);  // two parents and the data: untouched
  });
}

TEST(StoreImportTreeReader, BrokenOrCorruptStreamsStoreOnlyWhatVerified) {
  kivo::test::TempDir dir;
  TestBlob blob(100 * 1024, 43);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // The size, then nothing: the stream's unexpected end, nothing stored.
    {
      AWAIT(stream, stream_of(le_size(blob.size())));
      AWAIT(r, store->blobs().import_tree_reader(blob.hash, ChunkRanges::all(), *stream));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), api::RequestErrorKind::Inner);
      EXPECT_EQ(r.error().to_api_error().io_error().kind(), io::ErrorKind::UnexpectedEof);
      AWAIT(state, current(*store, blob.hash));
      CO_ASSERT_TRUE(state);
      EXPECT_EQ(bf(*state), bf(Bitfield()));
    }
    // A byte flipped in the third group's data: the groups before it are stored, it is not.
    {
      std::vector<uint8_t> bytes = encoded(blob, ChunkRanges::all());
      std::vector<uint8_t> prefix = encoded(blob, chunks(0, 32));
      // The stream of all chunks and that of the first two groups agree up to the third group's
      // leaf, apart from the parents of the tree's right side.
      size_t third_leaf = 0;
      {
        std::vector<uint8_t> before;
        tree::SharedBytesReader reader(blob.data);
        tree::ValidatedEncoder enc(reader, blob.outboard, ChunkRanges::all());
        while (auto item = enc.next()) {
          if (auto* leaf = std::get_if<tree::Leaf>(&*item); leaf && leaf->offset == 32768) {
            third_leaf = before.size();
            break;
          }
          tree::append_wire(*item, before);
        }
      }
      CO_ASSERT_TRUE(third_leaf > 0);
      bytes[third_leaf + 100] ^= 1;
      AWAIT(stream, stream_of(std::move(bytes)));
      AWAIT(r, store->blobs().import_tree_reader(blob.hash, ChunkRanges::all(), *stream));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_api_error().io_error().kind(), io::ErrorKind::InvalidData);
      AWAIT(state, current(*store, blob.hash));
      CO_ASSERT_TRUE(state);
      EXPECT_TRUE(state->ranges.is_superset(chunks(0, 32))) << bf(*state);
      EXPECT_FALSE(state->ranges.intersects(chunks(32, 48))) << bf(*state);
      // What was stored exports exactly as the in-memory encoding.
      auto progress = store->blobs().export_tree_with_opts(proto::ExportTreeRequest{blob.hash, chunks(0, 32)}, 32);
      AWAIT(items, std::move(progress).stream());
      std::vector<uint8_t> out;
      for (;;) {
        AWAIT(item, items.recv());
        if (!item) break;
        tree::append_wire(*item, out);
      }
      EXPECT_TRUE(out == prefix);
    }
    close(store);
  });
}

}  // namespace
