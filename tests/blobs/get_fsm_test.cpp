// The fetch state machine against a scripted serving side that answers with the encoder's
// output over an in-memory connection: blob order, byte counters, the errors of every step, and
// the end-of-stream check.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include "base/log/setup.hpp"
#include "blobs/src/get/fsm.hpp"
#include "blobs/src/protocol/read_request.hpp"
#include "blobs/src/util/stream/memory.hpp"
#include "tests/blobs/stream_fixtures.hpp"

namespace kivo::blobs {
namespace {

using namespace get::fsm;
using get::GetError;
using get::GetErrorKind;
using get::Stats;
using test::run;
using test::spawn;
using test::TestBlobs;

ChunkRanges chunks(uint64_t from, uint64_t to) { return ChunkRanges::range(ChunkNum(from), ChunkNum(to)); }

// How the scripted serving side answers the one request it reads.
struct Script {
  const TestBlobs* blobs = nullptr;
  // Replaces the encoder's answer.
  std::optional<std::vector<uint8_t>> answer;
  // Keeps only this many bytes of the answer.
  std::optional<size_t> cut_at;
  // Flips the low bit of this byte of the answer.
  std::optional<size_t> flip;
  // Sent after the answer.
  std::vector<uint8_t> extra;
  // Resets the stream with this code instead of finishing it.
  std::optional<uint64_t> reset;
  // Stops reading the request with this code instead of reading it.
  std::optional<uint64_t> stop;
};

// What the serving side saw.
struct Served {
  std::optional<io::Result<Request>> request;
};

asio::awaitable<Served> serve(std::shared_ptr<MemoryConnection> server, Script script) {
  Served out;
  auto pair = co_await server->accept_stream_pair();
  if (!pair) co_return out;
  if (script.stop) {
    EXPECT_TRUE(co_await pair->recv->stop(*script.stop));
    co_return out;
  }
  out.request = co_await read_request(*pair->recv);
  if (!*out.request) co_return out;
  std::vector<uint8_t> answer;
  if (script.answer) answer = *script.answer;
  else if (auto* get = std::get_if<GetRequest>(&(*out.request)->value())) answer = script.blobs->answer(*get);
  if (script.cut_at && *script.cut_at < answer.size()) answer.resize(*script.cut_at);
  if (script.flip) answer.at(*script.flip) ^= 1;
  answer.insert(answer.end(), script.extra.begin(), script.extra.end());
  // In pieces, so that the requester's reads meet partly arrived items.
  EXPECT_TRUE(co_await test::send_in_pieces(*pair->send, answer, 5000));
  if (script.reset) EXPECT_TRUE(co_await pair->send->reset(*script.reset));
  else EXPECT_TRUE(co_await pair->send->finish());
  co_return out;
}

struct FetchedBlob {
  uint64_t index = 0;
  Hash hash;
  uint64_t size = 0;
  std::vector<uint8_t> data;  // leaf data in arrival order
  size_t parents = 0;
};

struct Fetched {
  // How the connect step went on: "root", "child 3" or "closing".
  std::string first;
  std::vector<FetchedBlob> blobs;
  std::optional<Stats> stats;
  std::optional<GetError> error;
};

// Drives the machine to its end like a download does: every item read, children's hashes from
// `children` (the root's hash sequence), finish when the sequence has no such child.
asio::awaitable<Fetched> fetch(std::shared_ptr<GetStreamPair> connection, GetRequest request,
                               std::vector<Hash> children = {}) {
  Fetched out;
  auto connected = co_await start(std::move(connection), std::move(request)).next();
  if (!connected) {
    out.error.emplace(std::move(connected.error()));
    co_return out;
  }
  auto first = co_await std::move(*connected).next();
  if (!first) {
    out.error.emplace(std::move(first.error()));
    co_return out;
  }
  std::optional<AtBlobHeader> header;
  std::optional<AtStartChild> child;
  std::optional<AtClosing> closing;
  if (auto* root = std::get_if<AtStartRoot>(&*first)) {
    out.first = "root";
    header.emplace(std::move(*root).next());
  } else if (auto* c = std::get_if<AtStartChild>(&*first)) {
    out.first = "child " + std::to_string(c->index());
    child.emplace(std::move(*c));
  } else {
    out.first = "closing";
    closing.emplace(std::get<AtClosing>(std::move(*first)));
  }
  while (!closing) {
    if (child) {
      uint64_t k = child->child_index();
      if (k >= children.size()) {
        closing.emplace(std::move(*child).finish());
        break;
      }
      header.emplace(std::move(*child).next(children[k]));
      child.reset();
    }
    FetchedBlob blob{header->index(), header->hash()};
    auto started = co_await std::move(*header).next();
    header.reset();
    if (!started) {
      out.error.emplace(std::move(started.error()));
      co_return out;
    }
    blob.size = started->second;
    std::optional<AtBlobContent> content(std::move(started->first));
    std::optional<AtEndBlob> end;
    while (!end) {
      auto next = co_await std::move(*content).next();
      content.reset();
      if (auto* e = std::get_if<AtEndBlob>(&next)) {
        end.emplace(std::move(*e));
        break;
      }
      auto& more = std::get<BlobContentMore>(next);
      if (!more.item) {
        out.error.emplace(std::move(more.item.error()));
        co_return out;
      }
      if (auto* leaf = std::get_if<tree::Leaf>(&*more.item)) blob.data.insert(blob.data.end(), leaf->data.begin(), leaf->data.end());
      else ++blob.parents;
      content.emplace(std::move(more.next));
    }
    out.blobs.push_back(std::move(blob));
    auto after = std::move(*end).next();
    if (auto* c = std::get_if<AtStartChild>(&after)) child.emplace(std::move(*c));
    else closing.emplace(std::get<AtClosing>(std::move(after)));
  }
  auto stats = co_await std::move(*closing).next();
  if (!stats) out.error.emplace(std::move(stats.error()));
  else out.stats = *stats;
  co_return out;
}

// One request against a scripted serving side.
std::pair<Fetched, Served> exchange(GetRequest request, Script script, std::vector<Hash> children = {},
                                    size_t window = kMemoryStreamWindow) {
  asio::io_context io;
  auto [client, server] = memory_connection_pair(io.get_executor(), window);
  auto served = spawn(io, serve(server, std::move(script)));
  auto fetched = spawn(io, fetch(client, std::move(request), std::move(children)));
  io.run();
  return {fetched.get(), served.get()};
}

TEST(GetFsm, WholeBlobWithItsCounters) {
  TestBlobs blobs;
  const auto& blob = blobs.add(test::seeded_bytes(16385, 1));
  auto [got, served] = exchange(GetRequest::blob(blob.hash()), Script{&blobs});
  ASSERT_FALSE(got.error) << got.error->report();
  ASSERT_TRUE(served.request && *served.request);
  EXPECT_TRUE(**served.request == Request(GetRequest::blob(blob.hash())));
  EXPECT_EQ(got.first, "root");
  ASSERT_EQ(got.blobs.size(), 1u);
  EXPECT_EQ(got.blobs[0].size, 16385u);
  EXPECT_EQ(got.blobs[0].data, blob.data);
  const auto& c = got.stats->counters;
  EXPECT_EQ(c.payload_bytes_written, 0u);
  EXPECT_EQ(c.other_bytes_written, 39u);
  EXPECT_EQ(c.other_bytes_read, 8u + 64u);
  EXPECT_EQ(c.payload_bytes_read, 16385u);
  EXPECT_TRUE(got.stats->debug_string().starts_with(
      "Stats { counters: RequestCounters { payload_bytes_written: 0, other_bytes_written: 39, "
      "payload_bytes_read: 16385, other_bytes_read: 72 }, elapsed: "))
      << got.stats->debug_string();
}

// Every byte of the answer is counted once: leaf data as payload, sizes and pairs as other.
TEST(GetFsm, CountersAddUpToTheAnswer) {
  struct Row {
    uint64_t size;
    ChunkRanges ranges;
  };
  const Row rows[] = {
      {0, ChunkRanges::all()},         {1, ChunkRanges::all()},           {1024, ChunkRanges::all()},
      {16384, ChunkRanges::all()},     {100000, ChunkRanges::all()},      {100000, chunks(5, 6)},
      {100000, chunks(20, 40)},        {100000, tree::ChunkRangesExt::last_chunk()},
      {300000, chunks(0, 1) | chunks(200, 250)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    TestBlobs blobs;
    const auto& blob = blobs.add(test::seeded_bytes(row.size, row.size));
    GetRequest request{blob.hash(), ChunkRangesSeq::from_ranges({row.ranges})};
    auto answer_size = blob.encode(row.ranges).size();
    auto [got, served] = exchange(request, Script{&blobs});
    ASSERT_FALSE(got.error) << got.error->report();
    ASSERT_EQ(got.blobs.size(), 1u);
    const auto& c = got.stats->counters;
    EXPECT_EQ(c.other_bytes_read + c.payload_bytes_read, answer_size);
    EXPECT_EQ(c.other_bytes_read, 8 + 64 * got.blobs[0].parents);
    EXPECT_EQ(c.payload_bytes_read, got.blobs[0].data.size());
    EXPECT_EQ(c.other_bytes_written, Request(request).stream_size());
  }
}

TEST(GetFsm, HashSequenceRootAndChildrenInOrder) {
  TestBlobs blobs;
  std::vector<std::vector<uint8_t>> children = {test::seeded_bytes(10, 1), test::seeded_bytes(20000, 2),
                                                test::seeded_bytes(0, 3)};
  Hash root = blobs.add_hash_seq(children);
  std::vector<Hash> hashes;
  for (const auto& c : children) hashes.push_back(Hash::make(std::span<const uint8_t>(c)));

  // Everything: the root, then every child.
  auto [all, s1] = exchange(GetRequest::from(HashAndFormat::hash_seq(root)), Script{&blobs}, hashes);
  ASSERT_FALSE(all.error) << all.error->report();
  EXPECT_EQ(all.first, "root");
  ASSERT_EQ(all.blobs.size(), 4u);
  EXPECT_EQ(all.blobs[0].hash, root);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all.blobs[i + 1].index, i + 1);
    EXPECT_EQ(all.blobs[i + 1].hash, hashes[i]);
    EXPECT_EQ(all.blobs[i + 1].data, children[i]);
  }

  // Children only: the first step is a child.
  GetRequest children_only{root, ChunkRangesSeq::from_ranges_infinite({ChunkRanges(), ChunkRanges::all()})};
  auto [kids, s2] = exchange(children_only, Script{&blobs}, hashes);
  ASSERT_FALSE(kids.error) << kids.error->report();
  EXPECT_EQ(kids.first, "child 1");
  ASSERT_EQ(kids.blobs.size(), 3u);
  EXPECT_EQ(kids.blobs[2].hash, hashes[2]);

  // Some children: indexes with empty ranges are skipped.
  auto some = ChunkRangesSeqBuilder().offset(2, ChunkRanges::all()).offset(3, chunks(0, 1)).build();
  auto [picked, s3] = exchange(GetRequest{root, some}, Script{&blobs}, hashes);
  ASSERT_FALSE(picked.error) << picked.error->report();
  EXPECT_EQ(picked.first, "child 2");
  ASSERT_EQ(picked.blobs.size(), 2u);
  EXPECT_EQ(picked.blobs[0].data, children[1]);
  EXPECT_EQ(picked.blobs[1].index, 3u);
}

// A request that selects nothing goes straight to closing, which still checks the stream's end.
TEST(GetFsm, NothingSelected) {
  TestBlobs blobs;
  const Hash h = blobs.add(test::seeded_bytes(100, 1)).hash();
  kivo::log::Capture log(*kivo::log::Filter::parse("trace"));
  auto [got, served] = exchange(GetRequest{h, ChunkRangesSeq()}, Script{&blobs});
  ASSERT_FALSE(got.error) << got.error->report();
  EXPECT_EQ(got.first, "closing");
  EXPECT_TRUE(got.blobs.empty());
  EXPECT_EQ(got.stats->counters.other_bytes_written, 34u);  // type, hash, empty sequence
  EXPECT_EQ(got.stats->counters.other_bytes_read, 0u);
  EXPECT_FALSE(log.contains("ERROR oruk_blobs::get::fsm: Unexpected extra data at the end of the stream"));

  auto [extra, s2] = exchange(GetRequest{h, ChunkRangesSeq()}, Script{&blobs, {}, {}, {}, {0x42}});
  ASSERT_FALSE(extra.error) << extra.error->report();
  EXPECT_TRUE(log.contains("ERROR oruk_blobs::get::fsm: Unexpected extra data at the end of the stream"));
}

// Extra data after the last blob is logged at error level, and the request still succeeds.
TEST(GetFsm, ExtraDataAfterTheLastBlobIsLoggedButAccepted) {
  TestBlobs blobs;
  const auto& blob = blobs.add(test::seeded_bytes(5000, 9));
  kivo::log::Capture log(*kivo::log::Filter::parse("trace"));
  auto [got, served] = exchange(GetRequest::blob(blob.hash()), Script{&blobs, {}, {}, {}, {1, 2, 3}});
  ASSERT_FALSE(got.error) << got.error->report();
  EXPECT_EQ(got.blobs.at(0).data, blob.data);
  EXPECT_TRUE(log.contains("ERROR oruk_blobs::get::fsm: Unexpected extra data at the end of the stream"));
  EXPECT_TRUE(log.contains("TRACE oruk_blobs::get::fsm: sending request"));
}

TEST(GetFsm, HeaderErrors) {
  TestBlobs blobs;
  const auto& blob = blobs.add(test::seeded_bytes(5000, 3));
  const Hash missing = Hash::make("missing");

  // The serving side has nothing for the blob: the stream ends where its size would be.
  auto [nf, s1] = exchange(GetRequest::blob(missing), Script{&blobs});
  ASSERT_TRUE(nf.error);
  EXPECT_EQ(nf.error->kind(), GetErrorKind::AtBlobHeaderNext);
  auto* header = AnyError(*nf.error).find<AtBlobHeaderNextError>();
  ASSERT_TRUE(header);
  EXPECT_EQ(header->kind(), AtBlobHeaderNextErrorKind::NotFound);
  EXPECT_EQ(nf.error->report(), "not found");

  // An end inside the size, and a reset, are read errors.
  auto [cut, s2] = exchange(GetRequest::blob(blob.hash()), Script{&blobs, {}, 3});
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(AnyError(*cut.error).find<AtBlobHeaderNextError>()->kind(), AtBlobHeaderNextErrorKind::Read);
  EXPECT_EQ(cut.error->report(), "io: invalid data");

  auto [reset, s3] = exchange(GetRequest::blob(blob.hash()), Script{&blobs, std::vector<uint8_t>{}, {}, {}, {}, 5});
  ASSERT_TRUE(reset.error);
  EXPECT_EQ(AnyError(*reset.error).find<AtBlobHeaderNextError>()->kind(), AtBlobHeaderNextErrorKind::Read);
  EXPECT_EQ(reset.error->report(), "io: stream reset by peer: error 5");

  // A hash sequence whose second child the serving side lacks: not found at that child's header.
  TestBlobs partial;
  const Hash first = partial.add(test::seeded_bytes(10, 1)).hash();
  std::vector<Hash> hashes = {first, missing};
  const Hash root = partial.add(HashSeq::from_iter(hashes).bytes().to_vector()).hash();
  auto [child, s4] = exchange(GetRequest::from(HashAndFormat::hash_seq(root)), Script{&partial}, hashes);
  ASSERT_TRUE(child.error);
  EXPECT_EQ(child.blobs.size(), 2u);
  EXPECT_EQ(child.error->report(), "not found");
}

// Damage inside a blob's content: what the decoder finds, as the state machine reports it.
TEST(GetFsm, ContentErrors) {
  TestBlobs blobs;
  const auto& blob = blobs.add(test::seeded_bytes(16385, 4));  // size, pair of node 15, 16384 + 1 bytes
  struct Row {
    const char* name;
    std::optional<size_t> cut_at;
    std::optional<size_t> flip;
    DecodeErrorKind kind;
    const char* text;
  };
  const Row rows[] = {
      {"ends after the size", 8, {}, DecodeErrorKind::ParentNotFound, "parent not found TreeNode(15)"},
      {"ends after the pair", 72, {}, DecodeErrorKind::LeafNotFound, "chunk not found 0"},
      {"ends inside the first group", 100, {}, DecodeErrorKind::Read, "read: invalid data"},
      {"ends before the last group", 72 + 16384, {}, DecodeErrorKind::LeafNotFound, "chunk not found 16"},
      {"damaged pair", {}, 8, DecodeErrorKind::ParentHashMismatch, "parent hash mismatch: TreeNode(15)"},
      {"damaged first group", {}, 1000, DecodeErrorKind::LeafHashMismatch, "leaf hash mismatch: 0"},
      {"damaged last byte", {}, 72 + 16384, DecodeErrorKind::LeafHashMismatch, "leaf hash mismatch: 16"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Script script{&blobs};
    script.cut_at = row.cut_at;
    script.flip = row.flip;
    auto [got, served] = exchange(GetRequest::blob(blob.hash()), script);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind(), GetErrorKind::Decode);
    auto* decode = AnyError(*got.error).find<DecodeError>();
    ASSERT_TRUE(decode);
    EXPECT_EQ(decode->kind(), row.kind);
    EXPECT_EQ(got.error->report(), row.text);
  }
}

// A request of exactly 1 MiB encoded is sent; one byte more fails before anything is written.
TEST(GetFsm, RequestSizeLimit) {
  TestBlobs blobs;
  const auto& blob = blobs.add(test::seeded_bytes(3000, 5));
  // Boundaries 1, 2, 3, ...: one byte per boundary on the wire.
  auto request_of = [&](uint64_t boundaries) {
    std::vector<ChunkNum> b;
    for (uint64_t i = 1; i <= boundaries; ++i) b.push_back(ChunkNum(i));
    auto ranges = ChunkRanges::from_boundaries(b).value();
    return GetRequest{blob.hash(), ChunkRangesSeq::from_ranges({ranges})};
  };
  // 1 type + 32 hash + 1 entry count + 1 delta + 3 value count + n values, + (1 delta + 1 empty).
  const uint64_t fits = kMaxMessageSize - 40;
  const GetRequest largest = request_of(fits);
  ASSERT_EQ(Request(largest).stream_size(), kMaxMessageSize);

  auto [sent, s1] = exchange(largest, Script{&blobs});
  ASSERT_FALSE(sent.error) << sent.error->report();
  EXPECT_EQ(sent.stats->counters.other_bytes_written, kMaxMessageSize);
  ASSERT_TRUE(s1.request && *s1.request);
  EXPECT_TRUE(**s1.request == Request(largest));

  auto [refused, s2] = exchange(request_of(fits + 1), Script{&blobs});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind(), GetErrorKind::ConnectedNext);
  EXPECT_EQ(AnyError(*refused.error).find<ConnectedNextError>()->kind(), ConnectedNextErrorKind::RequestTooBig);
  EXPECT_EQ(refused.error->report(), "request too big");
  // The serving side met the end of the stream before a single byte.
  ASSERT_TRUE(s2.request);
  ASSERT_FALSE(*s2.request);
  EXPECT_EQ(s2.request->error().kind(), io::ErrorKind::UnexpectedEof);
}

TEST(GetFsm, OpenAndWriteErrors) {
  asio::io_context io;
  auto [client, server] = memory_connection_pair(io.get_executor());
  server->close();
  auto closed = run(io, fetch(client, GetRequest::blob(Hash::make("x"))));
  ASSERT_TRUE(closed.error);
  EXPECT_EQ(closed.error->kind(), GetErrorKind::InitialNext);
  EXPECT_EQ(closed.error->report(), "open: connection closed");

  // The serving side stops the stream while the request is still being written (a window of 16
  // bytes holds back the 39-byte request).
  TestBlobs blobs;
  auto [stopped, served] = exchange(GetRequest::blob(Hash::make("x")), Script{&blobs, {}, {}, {}, {}, {}, 9}, {}, 16);
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->kind(), GetErrorKind::ConnectedNext);
  EXPECT_EQ(stopped.error->report(), "write: sending stopped by peer: error 9");
}

// A driver that gives up (its operation is cancelled while it waits for the answer) leaves no
// stream behind: the serving side sees the stream stopped.
TEST(GetFsm, CancelledRequestStopsTheStream) {
  asio::io_context io;
  auto [client, server] = memory_connection_pair(io.get_executor());
  asio::cancellation_signal cancel;
  auto serving = spawn(io, [](std::shared_ptr<MemoryConnection> server,
                              asio::cancellation_signal& cancel) -> asio::awaitable<std::optional<uint64_t>> {
    auto pair = co_await server->accept_stream_pair();
    EXPECT_TRUE(co_await read_request(*pair->recv));
    // The requester now waits for the first size header, which never comes.
    cancel.emit(asio::cancellation_type::terminal);
    auto stopped = co_await pair->send->stopped();
    co_return stopped ? *stopped : std::nullopt;
  }(server, cancel));
  auto fetched = asio::co_spawn(io, fetch(client, GetRequest::blob(Hash::make("slow"))),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  io.run();
  EXPECT_EQ(serving.get(), std::optional<uint64_t>(0));
  auto got = fetched.get();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->kind(), GetErrorKind::AtBlobHeaderNext);
  EXPECT_EQ(got.error->report(), "io: operation cancelled");
}

TEST(GetFsm, DecodeErrorTextsAndDebugForms) {
  struct Row {
    DecodeError error;
    const char* text;
    const char* debug_prefix;
  };
  const Row rows[] = {
      {DecodeError::chunk_not_found(), "not found", "ChunkNotFound { meta: "},
      {DecodeError::parent_not_found(tree::TreeNode(15)), "parent not found TreeNode(15)", "ParentNotFound { node: TreeNode(15), meta: "},
      {DecodeError::leaf_not_found(ChunkNum(16)), "chunk not found 16", "LeafNotFound { num: 16, meta: "},
      {DecodeError::parent_hash_mismatch(tree::TreeNode(47)), "parent hash mismatch: TreeNode(47)", "ParentHashMismatch { node: TreeNode(47), meta: "},
      {DecodeError::leaf_hash_mismatch(ChunkNum(48)), "leaf hash mismatch: 48", "LeafHashMismatch { num: 48, meta: "},
      {DecodeError::read(io::Error(io::ErrorKind::InvalidData)), "read: invalid data", "Read { source: \"invalid data\", meta: "},
      {DecodeError::write(io::Error::other("disk full")), "io: disk full", "Write { source: \"disk full\", meta: "},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.message(), row.text);
    EXPECT_TRUE(row.error.debug().starts_with(row.debug_prefix)) << row.error.debug();
    // Wrapped in a GetError the text is the same, shown once.
    EXPECT_EQ(GetError(row.error).report(), row.text);
  }
  EXPECT_EQ(GetError::bad_request(AnyError::msg("size too large")).report(), "bad request: size too large");
  EXPECT_EQ(GetError::local_failure(AnyError::msg("store gone")).report(), "local failure: store gone");
}

}  // namespace
}  // namespace kivo::blobs
