// The store's verified-stream export, read through the client: the shapes of the stream (nothing,
// one error, size..done, size..error), streams equal to the in-memory encoding of the same ranges
// (also after an import that was interrupted and resumed), and the client consumers that must not
// take a stream without its done item for a whole blob.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "blobs/src/util/stream/memory.hpp"
#include "tests/blobs/store_fs_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::test;

// One line per item: "size N", "parent", "leaf OFFSET LEN", "done", "error KIND(/IO KIND)".
std::string shape(const tree::EncodedItem& item) {
  if (const auto* s = std::get_if<tree::EncodedSize>(&item)) return "size " + std::to_string(s->size);
  if (std::holds_alternative<tree::Parent>(item)) return "parent";
  if (const auto* l = std::get_if<tree::Leaf>(&item))
    return "leaf " + std::to_string(l->offset) + " " + std::to_string(l->data.size());
  if (std::holds_alternative<tree::EncodedDone>(item)) return "done";
  const auto& e = std::get<tree::EncodeError>(item);
  std::string out = "error " + std::string(error_variant(e.kind()).name);
  if (e.kind() == tree::EncodeErrorKind::Io) out += "/" + std::string(tree::io_kind_name(e.io_error().kind()));
  return out;
}

std::vector<std::string> shapes(const std::vector<tree::EncodedItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(shape(item));
  return out;
}

// The wire bytes of a stream of items.
std::vector<uint8_t> wire(const std::vector<tree::EncodedItem>& items) {
  std::vector<uint8_t> out;
  for (const auto& item : items) tree::append_wire(item, out);
  return out;
}

// The in-memory encoding of `ranges` of `blob`, every item.
std::vector<tree::EncodedItem> expected_items(const TestBlob& blob, const ChunkRanges& ranges) {
  tree::SharedBytesReader reader(blob.data);
  tree::ValidatedEncoder encoder(reader, blob.outboard, ranges);
  std::vector<tree::EncodedItem> out;
  while (auto item = encoder.next()) out.push_back(std::move(*item));
  return out;
}

asio::awaitable<std::vector<tree::EncodedItem>> export_items(Store store, Hash hash, ChunkRanges ranges) {
  auto progress = store.blobs().export_tree_with_opts(proto::ExportTreeRequest{hash, std::move(ranges)}, 32);
  auto starting = std::move(progress).stream();
  auto items = co_await std::move(starting);
  std::vector<tree::EncodedItem> out;
  for (;;) {
    auto next = items.recv();
    auto item = co_await std::move(next);
    if (!item) break;
    out.push_back(std::move(*item));
  }
  co_return out;
}

// A partial blob whose size no piece has told yet: only the parents of a multi-group blob.
asio::awaitable<void> import_parents_only(Store store, const TestBlob& blob) {
  auto starting = start_import(store, blob);
  Importing imp = co_await std::move(starting);
  for (auto& item : blob.items(ChunkRanges::all())) {
    if (!std::holds_alternative<tree::Parent>(item)) continue;
    auto send = imp.items.send(std::move(item));
    auto sent = co_await std::move(send);
    EXPECT_TRUE(sent);
  }
  auto finishing = finish(imp);
  auto r = co_await std::move(finishing);
  EXPECT_TRUE(r) << r.error().report();
}

TEST(StoreExportTree, StreamShapes) {
  kivo::test::TempDir dir;
  TestBlob blob(100 * 1024, 7);
  TestBlob sizeless(100 * 1024, 8);
  const Hash never_seen = Hash::make("never seen");
  const Hash empty = Hash::make(std::string_view());
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r, import(*store, blob, ChunkRanges::all()));
    CO_ASSERT_TRUE(r);
    co_await import_parents_only(*store, sizeless);

    const uint64_t last = blob.size() / 1024;  // 100: the last chunk
    struct Case {
      const char* name;
      Hash hash;
      ChunkRanges ranges;
      std::vector<std::string> want;
    };
    std::vector<Case> cases = {
        {"never seen", never_seen, ChunkRanges::all(), {"error Io/NotFound"}},
        {"size-0 partial", sizeless.hash, ChunkRanges::all(), {}},
        {"empty blob", empty, ChunkRanges::all(), {"size 0", "leaf 0 0", "done"}},
        {"empty ranges", blob.hash, ChunkRanges(), {"size 102400", "done"}},
    };
    for (auto& c : cases) {
      AWAIT(items, export_items(*store, c.hash, c.ranges));
      EXPECT_EQ(shapes(items), c.want) << c.name;
    }
    // Complete ranges and a few partial ones are exactly the in-memory encoding.
    for (const ChunkRanges& ranges : {ChunkRanges::all(), chunks(3, 5), chunks(15, 17) | chunks_from(last),
                                      ChunkRanges::from(tree::ChunkNum(UINT64_MAX))}) {
      AWAIT(items, export_items(*store, blob.hash, ranges));
      EXPECT_EQ(wire(items), wire(expected_items(blob, ranges))) << debug_string(ranges);
      EXPECT_EQ(shapes(items), shapes(expected_items(blob, ranges))) << debug_string(ranges);
    }
    // A chunk far beyond the end proves the size: the parents down to the last chunk, its data.
    AWAIT(proof, export_items(*store, blob.hash, ChunkRanges::from(tree::ChunkNum(UINT64_MAX))));
    std::vector<std::string> got = shapes(proof);
    CO_ASSERT_TRUE(got.size() >= 4);
    EXPECT_EQ(got.front(), "size 102400");
    EXPECT_EQ(got[got.size() - 2], "leaf 101376 1024");
    EXPECT_EQ(got.back(), "done");
    for (size_t i = 1; i + 2 < got.size(); ++i) EXPECT_EQ(got[i], "parent");
    close(store);
  });
}

TEST(StoreExportTree, AFlippedByteEndsTheStreamWithTheMismatchOfItsGroup) {
  kivo::test::TempDir dir;
  TestBlob blob(100 * 1024, 9);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r, import(*store, blob, ChunkRanges::all()));
    CO_ASSERT_TRUE(r);
    close(store);
  });
  // Byte 40000 lies in the third group (chunks 32..47).
  auto path = dir.path() / "data" / (blob.hash.to_hex() + ".data");
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), blob.size());
  bytes[40000] ^= 1;
  write_file(path, bytes);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(items, export_items(*store, blob.hash, ChunkRanges::all()));
    std::vector<std::string> want = shapes(expected_items(blob, ChunkRanges::all()));
    // Everything up to the damaged group's leaf, then its mismatch and nothing after it.
    auto bad = std::find(want.begin(), want.end(), "leaf 32768 16384");
    CO_ASSERT_TRUE(bad != want.end());
    want.erase(bad, want.end());
    want.push_back("error LeafHashMismatch");
    EXPECT_EQ(shapes(items), want);
    CO_ASSERT_TRUE(!items.empty());
    EXPECT_EQ(std::get<tree::EncodeError>(items.back()).chunk(), tree::ChunkNum(32));
    // A part of the blob away from the damage still exports.
    AWAIT(head, export_items(*store, blob.hash, chunks(0, 16)));
    EXPECT_EQ(wire(head), wire(expected_items(blob, chunks(0, 16))));
    // The whole-blob readers refuse it.
    AWAIT(got, store->blobs().get_bytes(blob.hash));
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), api::ExportTreeErrorKind::ExportTreeInner);
    close(store);
  });
}

TEST(StoreExportTree, AnInterruptedImportResumedExportsTheInMemoryEncoding) {
  kivo::test::TempDir dir;
  TestBlob blob(1024 * 1024 + 1, 10);
  std::vector<tree::TreeContentItem> items = blob.items(ChunkRanges::all());
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // Half of the stream, then the download breaks off and the store closes.
    AWAIT(imp, start_import(*store, blob));
    for (size_t i = 0; i < items.size() / 2; ++i) {
      tree::TreeContentItem item = items[i];
      AWAIT(sent, imp.items.send(std::move(item)));
      CO_ASSERT_TRUE(sent);
    }
    AWAIT(r, finish(imp));
    CO_ASSERT_TRUE(r);
    AWAIT(partial, current(*store, blob.hash));
    CO_ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->is_complete());
    EXPECT_FALSE(partial->ranges.is_empty());
    close(store);
  });
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // Resumed: only what the bitfield still lacks is fetched.
    AWAIT(before, current(*store, blob.hash));
    CO_ASSERT_TRUE(before);
    ChunkRanges missing = ChunkRanges::all() - before->ranges;
    AWAIT(r, import(*store, blob, missing));
    CO_ASSERT_TRUE(r);
    AWAIT(after, current(*store, blob.hash));
    CO_ASSERT_TRUE(after);
    EXPECT_TRUE(after->is_complete()) << bf(*after);
    AWAIT(exported, export_items(*store, blob.hash, ChunkRanges::all()));
    std::vector<uint8_t> want;
    tree::SharedBytesReader reader(blob.data);
    CO_ASSERT_TRUE(tree::encode_ranges_validated(reader, blob.outboard, ChunkRanges::all(), want));
    EXPECT_TRUE(wire(exported) == want);
    EXPECT_EQ(shapes(exported).back(), "done");
    AWAIT(bytes, store->blobs().get_bytes(blob.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == blob.data);
    close(store);
  });
}

// Feeding the items of a blob under a size its last leaf does not end at.
TEST(StoreImportTree, ALastLeafThatDoesNotEndAtTheSizeIsInvalidAndNotWritten) {
  kivo::test::TempDir dir;
  TestBlob blob(5000, 11);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    for (uint64_t claimed : {blob.size() - 1, blob.size() + 1}) {
      AWAIT(starting, store->blobs().import_tree(blob.hash, claimed, 32));
      CO_ASSERT_TRUE(starting);
      Importing imp{std::move(starting->first), std::move(starting->second)};
      AWAIT(fed, feed(imp, blob, ChunkRanges::all()));
      static_cast<void>(fed);  // the store may refuse the items before all are fed
      AWAIT(r, finish(imp));
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), io::ErrorKind::InvalidData);
      EXPECT_EQ(r.error().message(), "invalid size");
      AWAIT(state, current(*store, blob.hash));
      CO_ASSERT_TRUE(state);
      EXPECT_EQ(bf(*state), bf(Bitfield())) << "claimed " << claimed;
    }
    close(store);
  });
}

// A stream queued faster than the store writes it is stored many groups to a write: two runs of
// groups with a gap between them, all queued at once, give exactly their ranges (kept over a
// restart), and the gap imported afterwards completes the blob byte for byte.
TEST(StoreImportTree, RunsOfGroupsQueuedAtOnceAreStoredExactly) {
  kivo::test::TempDir dir;
  TestBlob blob(3 * 1024 * 1024 + 1, 12);
  const ChunkRanges first = chunks(0, 70 * 16) | chunks(120 * 16, 180 * 16);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    // Room for every item: the whole stream is waiting before the store has written any of it.
    AWAIT(starting, store->blobs().import_tree(blob.hash, blob.size(), 4096));
    CO_ASSERT_TRUE(starting);
    Importing imp{std::move(starting->first), std::move(starting->second)};
    AWAIT(fed, feed(imp, blob, first));
    CO_ASSERT_TRUE(fed);
    AWAIT(r, finish(imp));
    EXPECT_TRUE(r) << r.error().report();
    CO_ASSERT_TRUE(r);
    AWAIT(state, current(*store, blob.hash));
    CO_ASSERT_TRUE(state);
    EXPECT_TRUE(state->ranges == first) << bf(*state);
    close(store);
  });
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(before, current(*store, blob.hash));
    CO_ASSERT_TRUE(before);
    EXPECT_TRUE(before->ranges == first) << bf(*before);
    AWAIT(r, import(*store, blob, ChunkRanges::all() - first));
    EXPECT_TRUE(r) << r.error().report();
    CO_ASSERT_TRUE(r);
    AWAIT(after, current(*store, blob.hash));
    CO_ASSERT_TRUE(after);
    EXPECT_TRUE(after->is_complete()) << bf(*after);
    AWAIT(bytes, store->blobs().get_bytes(blob.hash));
    CO_ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == blob.data);
    close(store);
  });
}

// The serving side's writer context, recording its reports.
struct RecordingContext final : api::WriterContext {
  asio::awaitable<std::expected<void, AnyError>> notify_blob_start(uint64_t index, const Hash&, uint64_t size) override {
    starts.emplace_back(index, size);
    co_return std::expected<void, AnyError>();
  }
  asio::awaitable<std::expected<void, AnyError>> notify_progress(uint64_t end) override {
    progress.push_back(end);
    if (refuse) co_return std::unexpected(AnyError::msg("limit"));
    co_return std::expected<void, AnyError>();
  }
  std::vector<std::pair<uint64_t, uint64_t>> starts;
  std::vector<uint64_t> progress;
  bool refuse = false;
};

TEST(StoreExportTree, ClientConsumers) {
  kivo::test::TempDir dir;
  TestBlob small(100, 12);
  TestBlob blob(40 * 1024, 13);
  TestBlob sizeless(100 * 1024, 14);
  run([&]() -> asio::awaitable<void> {
    Executor ex = co_await asio::this_coro::executor;
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r1, import(*store, small, ChunkRanges::all()));
    AWAIT(r2, import(*store, blob, ChunkRanges::all()));
    CO_ASSERT_TRUE(r1 && r2);
    co_await import_parents_only(*store, sizeless);
    api::Blobs blobs = store->blobs();

    // data_to_bytes: one leaf is the blob; several are joined; none is empty.
    for (const TestBlob* b : {&small, &blob}) {
      auto progress = blobs.export_tree_with_opts(proto::ExportTreeRequest{b->hash, ChunkRanges::all()}, 32);
      AWAIT(bytes, std::move(progress).data_to_bytes());
      CO_ASSERT_TRUE(bytes);
      EXPECT_TRUE(*bytes == b->data);
    }
    {
      auto progress = blobs.export_tree_with_opts(proto::ExportTreeRequest{blob.hash, ChunkRanges()}, 32);
      AWAIT(bytes, std::move(progress).data_to_bytes());
      CO_ASSERT_TRUE(bytes);
      EXPECT_EQ(bytes->size(), 0u);
    }

    // A stream without its done item is no blob: the store sends nothing for a blob whose size it
    // does not know, and that must not read as an empty blob.
    {
      AWAIT(got, blobs.get_bytes(sizeless.hash));
      CO_ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), api::ExportTreeErrorKind::ExportTreeIo);
      auto progress = blobs.export_tree_with_opts(proto::ExportTreeRequest{sizeless.hash, ChunkRanges::all()}, 32);
      AWAIT(bytes, std::move(progress).data_to_bytes());
      CO_ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().kind(), api::ExportTreeErrorKind::ExportTreeIo);
    }
    {
      auto [tx, rx] = mpsc::channel<tree::EncodedItem>(4);
      static_cast<void>(tx.try_send(tree::EncodedSize{3}));
      static_cast<void>(tx.try_send(tree::Leaf{0, Bytes::copy_from(std::string_view("abc"))}));
      tx = mpsc::Sender<tree::EncodedItem>();
      AWAIT(bytes, api::read_export_data(rx));
      CO_ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().kind(), api::ExportTreeErrorKind::ExportTreeIo);
    }
    AWAIT(missing, blobs.get_bytes(Hash::make("missing")));
    CO_ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), api::ExportTreeErrorKind::ExportTreeInner);

    // write_with_progress: a one-group blob of 100 bytes is 108 bytes on the wire.
    {
      auto [a, b] = memory_stream_pair(ex);
      RecordingContext ctx;
      auto progress = blobs.export_tree_with_opts(proto::ExportTreeRequest{small.hash, ChunkRanges::all()}, 32);
      AWAIT(written, std::move(progress).write_with_progress(*a.send, ctx, small.hash, 3));
      CO_ASSERT_TRUE(written);
      EXPECT_EQ(ctx.other_bytes_written, 8u);
      EXPECT_EQ(ctx.payload_bytes_written, 100u);
      EXPECT_EQ(ctx.progress, std::vector<uint64_t>{100});
      EXPECT_EQ((ctx.starts), (std::vector<std::pair<uint64_t, uint64_t>>{{3, 100}}));
      AWAIT(fin, a.send->finish());
      AWAIT(got, b.recv->recv_bytes(1000));
      CO_ASSERT_TRUE(got);
      std::vector<uint8_t> want;
      tree::SharedBytesReader reader(small.data);
      CO_ASSERT_TRUE(tree::encode_ranges_validated(reader, small.outboard, ChunkRanges::all(), want));
      EXPECT_EQ(got->size(), 108u);
      EXPECT_TRUE(std::vector<uint8_t>(got->begin(), got->end()) == want);
    }
    // ... a refused progress report ends it; a stream without done is an error, not success.
    {
      auto [a, b] = memory_stream_pair(ex);
      RecordingContext ctx;
      ctx.refuse = true;
      auto progress = blobs.export_tree_with_opts(proto::ExportTreeRequest{blob.hash, ChunkRanges::all()}, 32);
      AWAIT(written, std::move(progress).write_with_progress(*a.send, ctx, blob.hash, 0));
      CO_ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), api::ExportTreeErrorKind::ClientError);
      EXPECT_EQ(ctx.progress.size(), 1u);
    }
    {
      auto [a, b] = memory_stream_pair(ex);
      RecordingContext ctx;
      auto progress = blobs.export_tree_with_opts(proto::ExportTreeRequest{sizeless.hash, ChunkRanges::all()}, 32);
      AWAIT(written, std::move(progress).write_with_progress(*a.send, ctx, sizeless.hash, 0));
      CO_ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind(), api::ExportTreeErrorKind::ExportTreeIo);
    }
    blobs = api::Blobs(api::StoreClient());  // a copy of the client would keep the store open
    close(store);
  });
}

TEST(StoreExportTree, HashesOfAHashSequence) {
  kivo::test::TempDir dir;
  std::vector<Hash> hashes = {Hash::make("a"), Hash::make("b"), Hash::make("c")};
  std::vector<uint8_t> seq;
  for (const auto& h : hashes) seq.insert(seq.end(), h.span().begin(), h.span().end());
  TestBlob blob(0);
  blob.data = Bytes(seq);
  blob.outboard = tree::PreOrderMemOutboard::create(blob.data.span());
  blob.hash = Hash(blob.outboard.root().bytes);
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir.path()));
    CO_ASSERT_TRUE(store);
    AWAIT(r, import(*store, blob, ChunkRanges::all()));
    CO_ASSERT_TRUE(r);
    auto progress = store->blobs().export_tree_with_opts(proto::ExportTreeRequest{blob.hash, ChunkRanges::all()}, 32);
    api::HashSeqStream indexed = std::move(progress).hashes_with_index();
    std::vector<std::pair<uint64_t, Hash>> got;
    for (;;) {
      AWAIT(item, indexed.next());
      if (!item) break;
      CO_ASSERT_TRUE(*item);
      got.push_back(**item);
    }
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, Hash>>{{0, hashes[0]}, {1, hashes[1]}, {2, hashes[2]}}));
    // A blob the store lacks: one not-found error, then the end.
    auto missing = store->blobs().export_tree_with_opts(proto::ExportTreeRequest{Hash::make("x"), ChunkRanges::all()}, 32);
    api::HashStream plain = std::move(missing).hashes();
    AWAIT(first, plain.next());
    CO_ASSERT_TRUE(first && !*first);
    AWAIT(end, plain.next());
    EXPECT_FALSE(end);
    close(store);
  });
}

}  // namespace
