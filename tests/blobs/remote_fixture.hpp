#pragma once
// The download side under test: the serving rig (a real store behind `BlobsProtocol` on a QUIC
// endpoint) and a second, empty file-system store that fetches from it over loopback QUIC.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "blobs/src/api/remote.hpp"
#include "blobs/src/util/stream/quic.hpp"
#include "tests/blobs/provider_fixture.hpp"

namespace kivo::blobs::test {

// A connection that counts the streams opened on it.
class CountingConnection final : public GetStreamPair {
public:
  explicit CountingConnection(net::Connection c) : inner_(std::move(c)) {}
  asio::awaitable<io::Result<StreamPair>> open_stream_pair() override {
    opened_.fetch_add(1);
    return inner_.open_stream_pair();
  }
  int opened() const { return opened_.load(); }
  const net::Connection& connection() const { return inner_.connection(); }

private:
  QuicConnection inner_;
  std::atomic<int> opened_{0};
};

// Every item of a download, read to its end.
inline asio::awaitable<std::vector<GetProgressItem>> collect(GetProgress progress) {
  auto stream = std::move(progress).stream();
  std::vector<GetProgressItem> out;
  for (;;) {
    auto reading = stream.next();
    auto item = co_await std::move(reading);
    if (!item) co_return out;
    out.push_back(std::move(*item));
  }
}

class FetchRig {
public:
  // The fetching store lives in `local_root` when given (a folder the test prepared, such as a
  // small mount), else in a temporary folder.
  explicit FetchRig(std::optional<provider::events::EventSender> events = std::nullopt,
                    std::optional<std::filesystem::path> local_root = std::nullopt)
      : provider_(std::move(events)) {
    auto loaded = provider_.run(store::fs::FsStore::load(local_root ? *local_root : dir_ / "local"));
    if (!loaded) {
      ADD_FAILURE() << "local store: " << loaded.error().report();
      std::abort();
    }
    local_.emplace(std::move(*loaded));
  }
  ~FetchRig() {
    std::shared_future<void> stopped = local_->stopped();
    local_.reset();
    stopped.wait();
  }

  ProviderRig& provider() { return provider_; }
  api::Store local() const { return api::Store(*local_); }
  api::Remote remote() const { return local().remote(); }
  template <class T> T run(asio::awaitable<T> task) { return provider_.run(std::move(task)); }

  std::shared_ptr<CountingConnection> connect() { return std::make_shared<CountingConnection>(provider_.connect()); }

  LocalInfo local_info(HashAndFormat content) {
    auto info = run(remote().local(content));
    if (!info) {
      ADD_FAILURE() << "local: " << info.error().report();
      std::abort();
    }
    return std::move(*info);
  }

  // The whole blob from the fetching store, or nullopt when it cannot be read whole.
  std::optional<std::vector<uint8_t>> local_bytes(Hash hash) {
    auto bytes = run(local().blobs().get_bytes(hash));
    if (!bytes) return std::nullopt;
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }

private:
  kivo::test::TempDir dir_;
  ProviderRig provider_;
  std::optional<store::fs::FsStore> local_;
};

}  // namespace kivo::blobs::test
