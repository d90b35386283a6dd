// Downloads from a real provider into a real store over loopback QUIC: whole collections,
// resumption after a killed connection, cancellation by dropping the progress, the limits of a
// request, and peers that lie about sizes.
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

#include "blobs/src/api/export_progress.hpp"
#include "blobs/src/format/collection.hpp"
#include "tests/blobs/remote_fixture.hpp"

namespace kivo::blobs {
namespace {

using test::collect;
using test::FetchRig;
using test::ServedBlob;
namespace ev = provider::events;

struct Consumer {
  Consumer() : Consumer(mpsc::channel<ev::ProviderMessage>(32)) {}
  explicit Consumer(std::pair<mpsc::Sender<ev::ProviderMessage>, mpsc::Receiver<ev::ProviderMessage>> ends)
      : tx(std::move(ends.first)), rx(std::move(ends.second)) {}
  mpsc::Sender<ev::ProviderMessage> tx;
  mpsc::Receiver<ev::ProviderMessage> rx;
};

// The next get request the provider reports, skipping connection events.
std::optional<ev::msg::GetRequestReceivedNotify> next_get(FetchRig& rig, Consumer& consumer) {
  for (;;) {
    auto msg = rig.run(test::next(consumer.rx));
    if (!msg) return std::nullopt;
    if (auto* got = std::get_if<ev::msg::GetRequestReceivedNotify>(&*msg)) return std::move(*got);
  }
}

// Reads the provider's events and every request's updates until the channel closes.
asio::awaitable<void> read_events(mpsc::Receiver<ev::ProviderMessage> rx) {
  for (;;) {
    auto receiving = test::next(rx);
    auto msg = co_await std::move(receiving);
    if (!msg) co_return;
    if (auto* got = std::get_if<ev::msg::GetRequestReceivedNotify>(&*msg)) {
      auto draining = test::drain(got->rx);
      co_await std::move(draining);
    }
  }
}

// Checks the shape every download has: non-decreasing progress, then exactly one final item.
void expect_well_formed(const std::vector<GetProgressItem>& items) {
  ASSERT_FALSE(items.empty());
  uint64_t last = 0;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const auto* p = items[i].progress();
    ASSERT_NE(p, nullptr) << "item " << i << " of " << items.size() << " is final";
    EXPECT_GE(p->bytes, last);
    last = p->bytes;
  }
  EXPECT_EQ(items.back().progress(), nullptr);
}

std::string error_text(const GetProgressItem& item) { return item.error() ? item.error()->error.report() : "not an error"; }

// A collection of files of awkward sizes, fetched into an empty store and exported again.
TEST(RemoteFetch, CollectionArrivesByteIdenticalAndCompleteContentCostsNothing) {
  FetchRig rig;
  const std::vector<size_t> sizes = {0, 1, 1024, 16384, 16385, 1000000, 3 * 16384 + 1};
  format::Collection collection;
  std::vector<std::vector<uint8_t>> files;
  for (size_t i = 0; i < sizes.size(); ++i) {
    files.push_back(test::seeded(sizes[i], 100 + i));
    collection.push("file-" + std::to_string(i), rig.provider().add(files.back()));
  }
  auto tag = rig.run(collection.store(rig.provider().store()));
  ASSERT_TRUE(tag) << tag.error().report();
  const HashAndFormat content = tag->hash_and_format();
  const auto stored = collection.to_blobs();
  const uint64_t total = stored.meta.size() + stored.root.bytes().size() +
                         std::accumulate(sizes.begin(), sizes.end(), uint64_t{0});

  auto conn = rig.connect();
  auto items = rig.run(collect(rig.remote().fetch(conn, content)));
  expect_well_formed(items);
  ASSERT_TRUE(items.back().done()) << error_text(items.back());
  const auto& counters = items.back().done()->stats.counters;
  EXPECT_EQ(counters.payload_bytes_read, total);
  EXPECT_EQ(counters.payload_bytes_written, 0u);
  EXPECT_EQ(items[items.size() - 2].progress()->bytes, total);
  EXPECT_EQ(conn->opened(), 1);

  // Read back through the collection and exported to files: the same bytes.
  kivo::test::TempDir out;
  format::StoreSimpleStore simple(rig.local());
  auto loaded = rig.run(format::Collection::load(content.hash, simple));
  ASSERT_TRUE(loaded) << loaded.error().report();
  ASSERT_EQ(loaded->size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, hash] = loaded->entries()[i];
    EXPECT_EQ(name, "file-" + std::to_string(i));
    api::proto::ExportPathRequest req{hash, api::proto::ExportMode::Copy, out.path() / name};
    auto exported = rig.run(rig.local().blobs().export_with_opts(std::move(req)).finish());
    ASSERT_TRUE(exported) << name << ": " << exported.error().report();
    std::ifstream in(out.path() / name, std::ios::binary);
    std::vector<uint8_t> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, files[i]) << name;
  }
  EXPECT_TRUE(rig.local_info(content).is_complete());

  // Everything is here now: one Done with zero statistics, and no stream is opened.
  auto again = rig.run(collect(rig.remote().fetch(conn, content)));
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(again[0].done()) << error_text(again[0]);
  EXPECT_EQ(again[0].done()->stats.counters, get::RequestCounters{});
  EXPECT_EQ(again[0].done()->stats.elapsed.count(), 0);
  EXPECT_EQ(conn->opened(), 1);
}

TEST(RemoteFetch, KilledConnectionThenResumeMovesOnlyWhatWasMissing) {
  FetchRig rig;
  std::vector<uint8_t> data = test::seeded(24 << 20, 7);
  const Hash hash = rig.provider().add(data);
  const HashAndFormat content = HashAndFormat::raw(hash);

  // Reads until a few MiB arrived, then kills the connection under the running download.
  auto conn = rig.connect();
  auto interrupted = [](api::Remote remote, std::shared_ptr<test::CountingConnection> c,
                        HashAndFormat what) -> asio::awaitable<std::vector<GetProgressItem>> {
    auto stream = remote.fetch(c, what).stream();
    std::vector<GetProgressItem> out;
    bool killed = false;
    for (;;) {
      auto reading = stream.next();
      auto item = co_await std::move(reading);
      if (!item) co_return out;
      if (!killed && item->progress() && item->progress()->bytes >= (4u << 20)) {
        net::Connection handle = c->connection();
        handle.close(7, "killed by the test");
        killed = true;
      }
      out.push_back(std::move(*item));
    }
  };
  auto first = rig.run(interrupted(rig.remote(), conn, content));
  expect_well_formed(first);
  ASSERT_TRUE(first.back().error()) << "the download outran the kill";

  LocalInfo between = rig.local_info(content);
  const uint64_t kept = between.local_bytes();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, data.size());
  EXPECT_FALSE(between.is_complete());

  auto second = rig.run(collect(rig.remote().fetch(rig.connect(), content)));
  expect_well_formed(second);
  ASSERT_TRUE(second.back().done()) << error_text(second.back());
  EXPECT_EQ(second.back().done()->stats.counters.payload_bytes_read, data.size() - kept);
  EXPECT_EQ(rig.local_bytes(hash), data);
}

TEST(RemoteFetch, DroppingTheProgressCancelsAndTheProviderSeesTheStreamEnd) {
  Consumer consumer;
  FetchRig rig(ev::EventSender(ev::EventMask::share(), consumer.tx));
  std::vector<uint8_t> data = test::seeded(32 << 20, 8);
  const Hash hash = rig.provider().add(data);
  auto conn = rig.connect();

  auto read_a_little = [](GetProgress progress) -> asio::awaitable<uint64_t> {
    auto stream = std::move(progress).stream();
    uint64_t seen = 0;
    while (seen < (1u << 20)) {
      auto reading = stream.next();
      auto item = co_await std::move(reading);
      if (!item || !item->progress()) break;
      seen = item->progress()->bytes;
    }
    co_return seen;  // the stream is dropped here, the download with it
  };
  const uint64_t seen = rig.run(read_a_little(rig.remote().fetch(conn, HashAndFormat::raw(hash))));
  EXPECT_GE(seen, 1u << 20);
  auto got = next_get(rig, consumer);
  ASSERT_TRUE(got);
  auto updates = rig.run(test::drain(got->rx));
  ASSERT_FALSE(updates.empty());
  auto* aborted = updates.back().get_if<ev::RequestUpdate::Aborted>();
  ASSERT_NE(aborted, nullptr) << "the provider finished the request";
  EXPECT_LT(aborted->stats.payload_bytes_sent, data.size());

  // Only verified data was kept, and the store is consistent: a later fetch completes it. (The
  // provider waits for its event reader, so one keeps reading meanwhile.)
  auto reader = kivo::spawn(rig.provider().loop().executor(), read_events(std::move(consumer.rx)));
  auto rest = rig.run(rig.remote().fetch(conn, HashAndFormat::raw(hash)).complete());
  reader.abort();
  ASSERT_TRUE(rest) << rest.error().report();
  EXPECT_EQ(rig.local_bytes(hash), data);
}

// A request of exactly the largest size is sent and served; one byte more is refused before
// anything is written.
TEST(RemoteExecuteGet, RequestSizeLimit) {
  Consumer consumer;
  FetchRig rig(ev::EventSender(ev::EventMask::share(), consumer.tx));
  const Hash hash = rig.provider().add(test::seeded(5000, 9));
  // Entries of 4 bytes each (start delta 1; {0} or {1} as two boundaries); the last entry's
  // boundary, a varint of 1 to 9 bytes, pads to the exact length.
  auto sized = [&](size_t length) {
    const uint64_t base = (length - 40) / 4;
    for (uint64_t n = base - 3; n < base + 3; ++n) {
      for (uint64_t pad = 1; pad < (1ull << 62); pad <<= 7) {
        ChunkRangesSeq::Entries entries;
        for (uint64_t i = 0; i < n; ++i)
          entries.push_back({i, ChunkRanges::range(ChunkNum(i % 2), ChunkNum(i % 2 + 1))});
        entries.push_back({n, ChunkRanges::from(ChunkNum(pad))});
        GetRequest req{hash, ChunkRangesSeq::from_entries(std::move(entries))};
        if (1 + compact::encoded_size(req) == length) return req;
      }
    }
    ADD_FAILURE() << "no request of " << length << " bytes";
    return GetRequest{};
  };
  GetRequest largest = sized(kMaxMessageSize);
  GetRequest too_big = sized(kMaxMessageSize + 1);
  auto conn = rig.connect();

  auto refused = rig.run(rig.remote().execute_get_with_opts(conn, too_big).complete());
  ASSERT_FALSE(refused);
  const auto* step = refused.error().any_source().find<get::fsm::ConnectedNextError>();
  ASSERT_NE(step, nullptr) << refused.error().report();
  EXPECT_EQ(step->kind(), get::fsm::ConnectedNextErrorKind::RequestTooBig);
  EXPECT_NE(refused.error().report().find("request too big"), std::string::npos);

  // What the provider makes of it does not matter here; that it received it whole does.
  auto sent = rig.run(rig.remote().execute_get_with_opts(conn, largest).complete());
  if (!sent) {
    EXPECT_EQ(sent.error().any_source().find<get::fsm::ConnectedNextError>(), nullptr) << sent.error().report();
  }
  auto seen = next_get(rig, consumer);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->inner.value.request, largest);
}

struct GetCase {
  std::string name;
  ChunkRangesSeq ranges;
  bool ok;
  get::GetErrorKind error = get::GetErrorKind::LocalFailure;
};

// Requests run with execute_get on an empty store, against a collection the provider holds.
TEST(RemoteExecuteGet, RequestShapes) {
  FetchRig rig;
  std::vector<Hash> children;
  for (size_t size : {3000u, 40000u}) children.push_back(rig.provider().add(test::seeded(size, size)));
  HashSeq seq = HashSeq::from_iter(children);
  const Hash root = rig.provider().add(std::vector<uint8_t>(seq.bytes().begin(), seq.bytes().end()), BlobFormat::HashSeq);
  auto conn = rig.connect();

  const std::vector<GetCase> cases = {
      // Nothing asked: straight to closing; the request itself is all that moved.
      {"nothing", ChunkRangesSeq(), true},
      // Children while the root is not here: the children cannot be named.
      {"children without the root", ChunkRangesSeq::from_ranges_infinite({ChunkRanges(), ChunkRanges::all()}), false,
       get::GetErrorKind::LocalFailure},
      // Everything, open-ended: stops after the last child.
      {"everything", ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all()}), true},
      // Now the root is here: children only, no root transferred.
      {"children of a local root", ChunkRangesSeq::from_ranges_infinite({ChunkRanges(), ChunkRanges::all()}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetRequest req{root, c.ranges};
    auto result = rig.run(rig.remote().execute_get_with_opts(conn, req).complete());
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "done" : result.error().report());
    if (!c.ok) {
      EXPECT_EQ(result.error().kind(), c.error);
      continue;
    }
    EXPECT_EQ(result->counters.other_bytes_written, 1 + compact::encoded_size(req));
    if (c.name == "nothing") EXPECT_EQ(result->counters.payload_bytes_read, 0u);
    if (c.name == "everything") EXPECT_EQ(result->counters.payload_bytes_read, 64u + 3000 + 40000);
    if (c.name == "children of a local root") EXPECT_EQ(result->counters.payload_bytes_read, 3000u + 40000);
  }
}

// A peer that claims a size far beyond what it sends: nothing is set aside for the claim, the
// first item fails to verify, and nothing is stored.
TEST(RemoteExecuteGet, HugeClaimedSizeIsRefusedWithoutAllocating) {
  FetchRig rig;
  kivo::test::LoopbackPair pair(rig.provider().loop().executor());
  const Hash wanted = ServedBlob(test::seeded(100000, 3)).hash();
  for (uint64_t claim : {uint64_t{1} << 62, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(claim);
    auto serve = [](kivo::test::LoopbackPair& p, uint64_t size) -> asio::awaitable<void> {
      auto accepting = p.accept();
      auto conn = co_await std::move(accepting);
      if (!conn) co_return;
      auto streaming = conn->accept_bi();
      auto bi = co_await std::move(streaming);
      if (!bi) co_return;
      std::vector<uint8_t> reply(8 + 64 * 20 + 16384, 0xAB);
      for (int i = 0; i < 8; ++i) reply[i] = static_cast<uint8_t>(size >> (8 * i));
      auto writing = bi->send.write(Bytes(std::move(reply)));
      co_await std::move(writing);
      auto finishing = bi->send.finish();
      co_await std::move(finishing);
      std::vector<uint8_t> sink(4096);
      for (;;) {
        auto reading = bi->recv.read(sink);
        auto got = co_await std::move(reading);
        if (!got || *got == 0) break;
      }
      auto closing = bi->send.stopped();
      co_await std::move(closing);
    };
    auto fetch = [](kivo::test::LoopbackPair& p, api::Remote remote, Hash h) -> asio::awaitable<std::expected<get::Stats, get::GetError>> {
      auto connecting = p.connect();
      auto conn = co_await std::move(connecting);
      EXPECT_TRUE(conn);
      auto getting = remote.execute_get_with_opts(std::move(*conn), GetRequest::blob(h)).complete();
      auto result = co_await std::move(getting);
      co_return result;
    };
    auto serving = kivo::spawn(rig.provider().loop().executor(), serve(pair, claim));
    auto result = rig.run(fetch(pair, rig.remote(), wanted));
    serving.abort();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), get::GetErrorKind::Decode) << result.error().report();
    EXPECT_EQ(rig.local_info(HashAndFormat::raw(wanted)).local_bytes(), 0u);
  }
  rig.run(pair.close());
}

}  // namespace
}  // namespace kivo::blobs

namespace kivo::blobs {
namespace {

struct PartialRootCase {
  std::string name;
  size_t children;         // entries of the root, all the same child
  ChunkRanges root_part;   // what of the root is fetched first
  size_t named;            // children the local root can then name
  bool open_ended;         // whether `missing` asks for every child after them
};

// A root fetched in part names exactly the children its present chunk groups hold; the rest is
// asked for whole and, while the root's size is unproven, open-ended. Fetching `missing` then
// completes the content.
TEST(RemoteFetch, PartialRootNamesWhatItHoldsAndAsksForTheRest) {
  const std::vector<PartialRootCase> cases = {
      // 600 children are 19,200 bytes: two chunk groups, the first holding children 0 to 511.
      {"first of two groups", 600, ChunkRanges::range(ChunkNum(0), ChunkNum(16)), 512, true},
      // Inside a chunk group single chunks travel on their own. Chunk 0 of a root of 40
      // children (1280 bytes, less than one group) names children 0 to 31; the last chunk is
      // absent, so the root's size is unproven.
      {"chunk 0 of a small root", 40, ChunkRanges::range(ChunkNum(0), ChunkNum(1)), 32, true},
      // The last chunk alone (children 576 to 599) proves the size: the request is closed.
      {"last chunk only", 600, ChunkRanges::from(ChunkNum(18)), 24, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FetchRig rig;
    std::vector<uint8_t> child_data = test::seeded(2000, 21);
    const Hash child = rig.provider().add(child_data);
    std::vector<Hash> hashes(c.children, child);
    HashSeq seq = HashSeq::from_iter(hashes);
    const Hash root = rig.provider().add(std::vector<uint8_t>(seq.bytes().begin(), seq.bytes().end()), BlobFormat::HashSeq);
    const HashAndFormat content = HashAndFormat::hash_seq(root);
    auto conn = rig.connect();

    GetRequest part{root, ChunkRangesSeq::from_ranges({c.root_part})};
    auto fetched = rig.run(rig.remote().execute_get_with_opts(conn, part).complete());
    ASSERT_TRUE(fetched) << fetched.error().report();

    LocalInfo info = rig.local_info(content);
    ASSERT_TRUE(info.children());
    EXPECT_EQ(info.children()->child_hashes.size(), c.named) << info.bitfield().debug_string();
    for (const auto& [index, hash] : info.children()->child_hashes) EXPECT_EQ(hash, child) << index;
    EXPECT_FALSE(info.is_complete());
    GetRequest missing = info.missing();
    const auto entries = missing.ranges.entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(!entries.back().ranges.is_empty(), c.open_ended) << compact::encoded_size(missing);
    // Every child the root names is asked for whole (none is here yet).
    for (const auto& [index, hash] : info.children()->child_hashes) EXPECT_EQ(missing.ranges[index + 1], ChunkRanges::all());

    auto rest = rig.run(rig.remote().fetch(conn, content).complete());
    ASSERT_TRUE(rest) << rest.error().report();
    LocalInfo after = rig.local_info(content);
    EXPECT_TRUE(after.is_complete());
    EXPECT_EQ(after.children()->child_hashes.size(), c.children);
    EXPECT_EQ(rig.local_bytes(root), std::vector<uint8_t>(seq.bytes().begin(), seq.bytes().end()));
  }
}

}  // namespace
}  // namespace kivo::blobs
