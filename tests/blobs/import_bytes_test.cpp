// Import of bytes and byte streams up to the finished entry: tiny bytes in memory, larger bytes
// through a temporary file, and the collecting of streams with its spill cases.
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "blobs/src/store/fs/import/import_bytes.hpp"
#include "tests/blobs/import_fixture.hpp"

namespace kivo::blobs::test {
namespace {

using namespace store::fs::import;

// What an import left behind: the finished entry or its error, and the progress items as text in
// the order they were sent.
struct Imported {
  io::Result<ImportEntry> entry;
  std::vector<std::string> items;
};

// Runs the whole import task and takes the entry from the command it hands to the store. Progress
// is read only after the import has returned, so its channel is made large enough to hold the
// items meanwhile.
Imported import_bytes_of(const StoreDir& store, Bytes data) {
  auto [internal_tx, internal_rx] = mpsc::channel<store::fs::InternalCommand>(4);
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(1024);
  proto::Msg<proto::ImportBytesRequest> msg{proto::ImportBytesRequest{std::move(data), BlobFormat::Raw, Scope{}}, tx, {}, {}};
  block_on(import_bytes(std::move(msg), import_context(store.options, internal_tx)));
  // No waiting is needed: the task has ended, so the command is either queued already or will not
  // come.
  auto cmd = internal_rx.try_recv();
  if (!cmd) return Imported{io::fail(io::ErrorKind::Other, "no entry"), drain(rx)};
  return Imported{std::move(std::get<store::fs::FinishImport>(*cmd).entry), drain(rx)};
}

// Streams `pieces` (then the end marker, unless `end` is false) into a byte-stream import.
Imported import_stream(const StoreDir& store, std::vector<Bytes> pieces, bool end = true) {
  // Everything is queued before the import starts reading, so there must be room for each piece
  // plus the end marker, or a try_send would fail.
  auto [updates_tx, updates_rx] = mpsc::channel<proto::ImportByteStreamUpdate>(pieces.size() + 1);
  for (auto& p : pieces) EXPECT_TRUE(updates_tx.try_send(proto::ImportBytesUpdate{std::move(p)}));
  if (end) {
    EXPECT_TRUE(updates_tx.try_send(proto::ImportBytesDone{}));
  }
  // Drops the only sender. Without the end marker the stream then ends after the queued pieces;
  // with the sender still alive the import would wait for more and block_on would not return.
  updates_tx = mpsc::Sender<proto::ImportByteStreamUpdate>();
  auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(1024);
  auto pieces_stream = into_stream(std::move(updates_rx));
  auto entry = block_on(import_byte_stream_impl(BlobFormat::Raw, Scope{}, tx, *pieces_stream, *store.options));
  return Imported{std::move(entry), drain(rx)};
}

// Cuts consecutive slices: sizes {100, 200} give bytes 0-99 and 100-299. The sizes must not add up
// to more than the data.
std::vector<Bytes> split(const Bytes& data, std::vector<size_t> sizes) {
  std::vector<Bytes> out;
  size_t at = 0;
  for (size_t n : sizes) {
    out.push_back(data.slice(at, at + n));
    at += n;
  }
  return out;
}

TEST(ImportBytes, TinyAndLarger) {
  // 16384 is the last size kept in memory and 16385 the first that goes to a file.
  for (size_t size : {0, 1, 16384, 16385, 100000}) {
    StoreDir store;
    TestBlob blob(size, size);
    auto got = import_bytes_of(store, blob.data);
    ASSERT_TRUE(got.entry) << size;
    EXPECT_EQ(got.entry->hash, blob.hash) << size;
    std::vector<std::string> expected{fmt::format("TotalSize({})", size), "Copied"};
    if (size <= 16384) {
      // In memory, the very buffer; no hashing pass, no file.
      const auto& mem = std::get<MemorySource>(got.entry->source.value());
      EXPECT_EQ(mem.data.data(), blob.data.data()) << size;
      EXPECT_TRUE(got.entry->outboard.is_mem() && got.entry->outboard.mem()->empty()) << size;
      EXPECT_TRUE(store.temp_files().empty()) << size;
    } else {
      const auto& temp = std::get<TempFileSource>(got.entry->source.value());
      EXPECT_EQ(read_file(temp.path), blob.data.to_vector()) << size;
      // Only the data goes to the file; the outboard of a larger import is still held in memory.
      EXPECT_EQ(got.entry->outboard.mem()->to_vector(), blob.outboard.data()) << size;
      expected = concat(expected, hashing_items(size));
    }
    EXPECT_EQ(got.items, expected) << size;
  }
  EXPECT_EQ(Hash::make(std::string_view()), import_bytes_of(StoreDir(), Bytes()).entry->hash);
}

TEST(ImportBytes, TinyWithALargerInlineLimitComputesTheOutboardInMemory) {
  StoreDir store;
  // Raises the limit above the blob's size, so 50000 bytes stay in memory. They still span four
  // 16384-byte groups, so unlike at the default limit the outboard is not empty.
  store.options->inline_.max_inline_data = 100000;
  TestBlob blob(50000);
  auto got = import_bytes_of(store, blob.data);
  ASSERT_TRUE(got.entry);
  EXPECT_EQ(got.entry->hash, blob.hash);
  EXPECT_EQ(got.entry->outboard.mem()->to_vector(), blob.outboard.data());
  EXPECT_EQ(got.items, (std::vector<std::string>{"TotalSize(50000)", "Copied"}));
}

struct StreamCase {
  // Becomes the suffix of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  std::vector<size_t> pieces;
  // Running totals. A lone piece reports none, and neither does the piece that makes the collected
  // bytes exceed the limit.
  std::vector<uint64_t> copying;  // the Copying items expected, in order
  bool spills;
};

class ImportByteStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ImportByteStream, CollectsAndSpills) {
  const auto& c = GetParam();
  size_t total = 0;
  for (size_t n : c.pieces) total += n;
  StoreDir store;
  TestBlob blob(total, total + 3);
  auto pieces = split(blob.data, c.pieces);
  auto got = import_stream(store, pieces);
  ASSERT_TRUE(got.entry) << got.entry.error().report();
  EXPECT_EQ(got.entry->hash, blob.hash);
  std::vector<std::string> expected;
  for (uint64_t n : c.copying) expected.push_back(fmt::format("Copying({})", n));
  // A stream's size is known only at its end, so TotalSize follows the Copying items here, whereas
  // an import of bytes sends it first.
  expected.push_back(fmt::format("TotalSize({})", total));
  expected.push_back("Copied");
  EXPECT_EQ(got.items, concat(expected, hashing_items(total)));
  if (c.spills) {
    // std::get throws when the source is of the other kind, so this also checks that the data was
    // spilled.
    const auto& temp = std::get<TempFileSource>(got.entry->source.value());
    EXPECT_EQ(temp.size, total);
    EXPECT_EQ(read_file(temp.path), blob.data.to_vector());
    EXPECT_EQ(store.temp_files(), std::vector<fs::path>{temp.path});
  } else {
    const auto& mem = std::get<MemorySource>(got.entry->source.value());
    EXPECT_EQ(mem.data, blob.data);
    // Several pieces have to be joined in a new buffer; only a single one can be passed on as it
    // is.
    if (c.pieces.size() == 1) {
      EXPECT_EQ(mem.data.data(), pieces[0].data());  // not copied
    }
    EXPECT_TRUE(store.temp_files().empty());
  }
}

// The limit of 16384 is inclusive: 16000 + 384 stays in memory. With pieces of 4096 the fourth
// reaches 16384 and is reported, the fifth makes 20480 and spills without an item, and reports
// resume at 24576.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportByteStream,
    ::testing::Values(StreamCase{"empty", {}, {}, false}, StreamCase{"one_piece_16384", {16384}, {}, false},
                      StreamCase{"one_piece_16385", {16385}, {}, true},
                      StreamCase{"two_of_100", {100, 100}, {100, 200}, false},
                      StreamCase{"two_reaching_the_limit", {16000, 384}, {16000, 16384}, false},
                      StreamCase{"pieces_of_4096", {4096, 4096, 4096, 4096, 4096, 4096, 4096},
                                 {4096, 8192, 12288, 16384, 24576, 28672}, true},
                      StreamCase{"large_then_small", {20000, 10}, {20010}, true},
                      StreamCase{"small_then_large", {10, 20000, 5}, {10, 20015}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The totals are 0, 100, 300 and 20100, so only the last case has spilled when the stream breaks
// off. A stream without its end marker is an error even when it is empty, since the data may be
// cut short.
TEST(ImportByteStreamFailure, SenderGoneBeforeTheEnd) {
  for (std::vector<size_t> sizes : {std::vector<size_t>{}, {100}, {100, 200}, {20000, 100}}) {
    StoreDir store;
    size_t total = 0;
    for (size_t n : sizes) total += n;
    TestBlob blob(total);
    auto got = import_stream(store, split(blob.data, sizes), false);
    ASSERT_FALSE(got.entry);
    EXPECT_EQ(got.entry.error().kind(), io::ErrorKind::UnexpectedEof);
    // A spilled file stays behind for the store to clean up.
    EXPECT_EQ(store.temp_files().size(), total > 16384 ? 1u : 0u);
    // Neither TotalSize nor Copied may appear, as both would claim a complete stream.
    EXPECT_TRUE(got.items.empty() || got.items.back().starts_with("Copying")) << got.items.back();
  }
}

// The first 20000 bytes spill without a progress item, so the first send to fail is the one after
// the second piece, when the file is already in use.
TEST(ImportByteStreamFailure, RequesterGoneAfterTheSpill) {
  StoreDir store;
  TestBlob blob(40000);
  auto [updates_tx, updates_rx] = mpsc::channel<proto::ImportByteStreamUpdate>(8);
  for (auto& p : split(blob.data, {20000, 20000})) ASSERT_TRUE(updates_tx.try_send(proto::ImportBytesUpdate{p}));
  // The sender stays alive in this test, so it is this marker that ends the stream.
  ASSERT_TRUE(updates_tx.try_send(proto::ImportBytesDone{}));
  mpsc::Sender<proto::AddProgressItem> tx;
  {
    // The receiver is destroyed at the end of this block while the sender moves out, which leaves
    // a channel nobody reads.
    auto [t, rx] = mpsc::channel<proto::AddProgressItem>(8);
    tx = std::move(t);
  }
  auto pieces = into_stream(std::move(updates_rx));
  auto entry = block_on(import_byte_stream_impl(BlobFormat::Raw, Scope{}, tx, *pieces, *store.options));
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind(), io::ErrorKind::BrokenPipe);
}

// Runs the full task instead of its inner function: success reaches the store as a command,
// failure reaches the requester as a progress item. Both rounds share one internal channel; the
// first round takes its command out, so the second must find it empty.
TEST(ImportByteStreamTask, HandsOverOrFails) {
  StoreDir store;
  auto [internal_tx, internal_rx] = mpsc::channel<store::fs::InternalCommand>(4);
  auto ctx = import_context(store.options, internal_tx);
  TestBlob blob(30000);
  for (bool end : {true, false}) {
    auto [updates_tx, updates_rx] = mpsc::channel<proto::ImportByteStreamUpdate>(4);
    ASSERT_TRUE(updates_tx.try_send(proto::ImportBytesUpdate{blob.data}));
    if (end) {
      ASSERT_TRUE(updates_tx.try_send(proto::ImportBytesDone{}));
    }
    updates_tx = {};
    auto [tx, rx] = mpsc::channel<proto::AddProgressItem>(64);
    proto::Msg<proto::ImportByteStreamRequest> msg{proto::ImportByteStreamRequest{BlobFormat::HashSeq, Scope{2}}, tx,
                                                   std::move(updates_rx), {}};
    block_on(import_byte_stream(std::move(msg), ctx));
    auto cmd = internal_rx.try_recv();
    auto items = drain(rx);
    if (end) {
      ASSERT_TRUE(cmd);
      EXPECT_EQ(std::get<store::fs::FinishImport>(*cmd).entry.hash, blob.hash);
      // The format is carried through from the request; the bytes themselves are not a list of
      // hashes.
      EXPECT_EQ(std::get<store::fs::FinishImport>(*cmd).entry.format, BlobFormat::HashSeq);
    } else {
      // The store hears nothing of a failed import; the requester learns of it from the last item.
      EXPECT_FALSE(cmd);
      ASSERT_FALSE(items.empty());
      EXPECT_TRUE(items.back().starts_with("Failed(")) << items.back();
    }
  }
}

}  // namespace
}  // namespace kivo::blobs::test
