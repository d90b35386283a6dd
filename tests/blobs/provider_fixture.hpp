#pragma once
// The serving side under test over real QUIC on loopback: a file-system store in a temporary
// folder, a server endpoint whose connections `BlobsProtocol` serves, and a client endpoint that
// speaks the raw wire (type byte, body, finish; then reads the answer to its end).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/task.hpp"
#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/net_protocol.hpp"
#include "blobs/src/protocol/observe.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "net/error.hpp"
#include "tree/src/io/mixed.hpp"
#include "tree/src/io/outboard.hpp"
#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"
#include "tests/support/temp_dir.hpp"

namespace kivo::blobs::test {

namespace ev = provider::events;
namespace asio = boost::asio;

inline std::vector<uint8_t> seeded(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// A blob with its pre-order outboard, as the served store holds it. (Its own name: the other
// test fixtures' blob types differ, and one binary links them all.)
struct ServedBlob {
  std::vector<uint8_t> data;
  tree::PreOrderMemOutboard outboard;

  explicit ServedBlob(std::vector<uint8_t> bytes)
      : data(std::move(bytes)), outboard(tree::PreOrderMemOutboard::create(data)) {}
  Hash hash() const { return Hash(outboard.root().bytes); }
  uint64_t size() const { return data.size(); }
  // The blob's answer on the wire: the 8-byte size, then the verified stream of `ranges`.
  std::vector<uint8_t> encode(const ChunkRanges& ranges) const {
    std::vector<uint8_t> out;
    auto r = tree::encode_ranges_validated(tree::VecBytesReader(data), outboard, ranges, out);
    EXPECT_TRUE(r) << r.error().message();
    return out;
  }
};

// What the client saw on one request stream.
struct Response {
  std::vector<uint8_t> data;         // every byte read before the end or the failure
  std::optional<uint64_t> reset;     // the server's reset code
  std::optional<std::string> error;  // any other failure
  bool finished() const { return !reset && !error; }
};

inline std::vector<uint8_t> stream_bytes(const Request& request) { return request.to_stream_bytes(); }

// Reads everything up to the end of `recv`, or up to its failure.
inline asio::awaitable<Response> read_response(net::RecvStream& recv) {
  Response out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto reading = recv.read(buf);
    auto got = co_await std::move(reading);
    if (!got) {
      out.reset = net::reset_code(got.error());
      if (!out.reset) out.error = got.error().report();
      co_return out;
    }
    if (*got == 0) co_return out;
    out.data.insert(out.data.end(), buf.begin(), buf.begin() + *got);
  }
}

// Sends `bytes` as the whole request on a new stream and reads the answer.
inline asio::awaitable<Response> exchange(net::Connection conn, std::vector<uint8_t> bytes) {
  auto opening = conn.open_bi();
  auto bi = co_await std::move(opening);
  if (!bi) {
    Response failed;
    failed.error = bi.error().report();
    co_return failed;
  }
  auto writing = bi->send.write(Bytes(std::move(bytes)));
  auto written = co_await std::move(writing);
  EXPECT_TRUE(written) << written.error().report();
  auto finishing = bi->send.finish();
  static_cast<void>(co_await std::move(finishing));
  auto reading = read_response(bi->recv);
  Response out = co_await std::move(reading);
  co_return out;
}

// One observe item off the stream, or nullopt at the end or on a failure.
inline asio::awaitable<std::optional<ObserveItem>> read_observe_item(net::RecvStream& recv) {
  uint64_t length = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    uint8_t byte;
    auto reading = recv.read_exact(std::span<uint8_t>(&byte, 1));
    auto read = co_await std::move(reading);
    if (!read) co_return std::nullopt;
    length |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if (!(byte & 0x80)) break;
  }
  auto reading = recv.read_bytes_exact(length);
  auto body = co_await std::move(reading);
  if (!body) co_return std::nullopt;
  auto item = compact::decode<ObserveItem>(body->span());
  EXPECT_TRUE(item);
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

class ProviderRig {
public:
  // Serves the rig's store, or `served` in its place (a stand-in that misbehaves).
  explicit ProviderRig(std::optional<ev::EventSender> events = std::nullopt,
                       std::optional<api::Store> served = std::nullopt)
      : loop_(4), pair_(loop_.executor(), server_options()) {
    auto loaded = loop_.run(store::fs::FsStore::load(dir_ / "store"));
    if (!loaded) {
      ADD_FAILURE() << "store: " << loaded.error().report();
      std::abort();
    }
    store_.emplace(std::move(*loaded));
    blobs_ = BlobsProtocol::create(served ? *served : api::Store(*store_), std::move(events));
  }

  ~ProviderRig() {
    loop_.run(pair_.close());
    for (auto& task : serving_) {
      auto joining = [](JoinHandle<void> t) -> asio::awaitable<void> {
        auto j = co_await t.join();
        static_cast<void>(j);
      };
      loop_.run(joining(std::move(task)));
    }
    blobs_.reset();
    tags_.clear();
    std::shared_future<void> stopped = store_->stopped();
    store_.reset();
    stopped.wait();
  }

  kivo::test::AsyncLoop& loop() { return loop_; }
  const net::Endpoint& client_endpoint() const { return pair_.client; }
  const api::Store& store() const { return *store_; }
  BlobsProtocol& blobs() { return *blobs_; }

  template <class T> T run(asio::awaitable<T> task) { return loop_.run(std::move(task)); }

  // Imports `data` and keeps it alive for the rig's life.
  Hash add(std::vector<uint8_t> data, BlobFormat format = BlobFormat::Raw) {
    api::proto::ImportBytesRequest req{Bytes(std::move(data)), format, Scope{}};
    auto tag = run(store_->blobs().add_bytes_impl(std::move(req)).temp_tag());
    if (!tag) {
      ADD_FAILURE() << "import: " << tag.error().report();
      return Hash();
    }
    Hash hash = tag->hash();
    tags_.push_back(std::move(*tag));
    return hash;
  }

  // A new client connection whose server end the protocol handler serves.
  net::Connection connect() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = [this]() -> asio::awaitable<kivo::test::ConnectedPair> {
      auto [client, server] = co_await (pair_.connect(std::string(kAlpn)) && pair_.accept());
      if (!client || !server) {
        ADD_FAILURE() << "connect failed";
        std::abort();
      }
      co_return kivo::test::ConnectedPair{std::move(*client), std::move(*server)};
    };
    auto conns = run(both());
    auto serve = [](std::shared_ptr<BlobsProtocol> blobs, net::Connection conn) -> asio::awaitable<void> {
      auto r = co_await blobs->accept(std::move(conn));
      EXPECT_TRUE(r);
    };
    serving_.push_back(kivo::spawn(loop_.executor(), serve(blobs_, std::move(conns.server))));
    return std::move(conns.client);
  }

  // Waits until every connection served so far has ended on the server side.
  void wait_served() {
    for (auto& task : serving_) {
      auto joining = [](JoinHandle<void>& t) -> asio::awaitable<void> {
        auto j = co_await t.join();
        static_cast<void>(j);
      };
      loop_.run(joining(task));
    }
    serving_.clear();
  }

  Response request(net::Connection conn, std::vector<uint8_t> bytes) { return run(exchange(std::move(conn), std::move(bytes))); }

private:
  static net::EndpointOptions server_options() {
    net::EndpointOptions o;
    o.alpns = {std::string(kAlpn)};
    return o;
  }

  kivo::test::TempDir dir_;
  kivo::test::AsyncLoop loop_;
  kivo::test::LoopbackPair pair_;
  std::optional<store::fs::FsStore> store_;
  std::shared_ptr<BlobsProtocol> blobs_;
  std::vector<TempTag> tags_;
  std::vector<JoinHandle<void>> serving_;
};

// The provider's next event, or nullopt once the event channel has closed.
inline asio::awaitable<std::optional<ev::ProviderMessage>> next(mpsc::Receiver<ev::ProviderMessage>& rx) {
  auto receiving = rx.recv();
  auto msg = co_await std::move(receiving);
  co_return msg;
}

// Every update of one request, read until its stream ends.
inline asio::awaitable<std::vector<ev::RequestUpdate>> drain(mpsc::Receiver<ev::RequestUpdate>& rx) {
  std::vector<ev::RequestUpdate> out;
  for (;;) {
    auto receiving = rx.recv();
    auto update = co_await std::move(receiving);
    if (!update) co_return out;
    out.push_back(std::move(*update));
  }
}

}  // namespace kivo::blobs::test
