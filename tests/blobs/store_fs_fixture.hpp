#pragma once
// Helpers of the tests that open real file-system stores: opening and closing them, feeding a
// verified import, observing a blob, and the store's threads as the OS names them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "tests/blobs/store_fixture.hpp"

namespace kivo::blobs::test {

using api::Store;
using store::fs::FsStore;
namespace proto = api::proto;

// Runs a test body on a private event loop of this thread.
template <class F> void run(F body) {
  block_on([&]() -> asio::awaitable<void> {
    auto test = body();
    co_await std::move(test);
  }());
}

inline asio::awaitable<std::optional<FsStore>> open(std::filesystem::path root) {
  auto loading = FsStore::load(root);
  auto store = co_await std::move(loading);
  if (!store) {
    ADD_FAILURE() << "load failed: " << store.error().report();
    co_return std::nullopt;
  }
  co_return std::move(*store);
}

// Drops the store and waits until it has stopped completely (no handle of it may be left).
inline void close(std::optional<FsStore>& store) {
  std::shared_future<void> stopped = store->stopped();
  store.reset();
  stopped.wait();
}

// A verified import in progress: the item sender and the reply.
struct Importing {
  mpsc::Sender<tree::TreeContentItem> items;
  oneshot::Receiver<io::Result<void>> reply;
};

inline asio::awaitable<Importing> start_import(Store store, const TestBlob& blob) {
  auto starting = store.blobs().import_tree(blob.hash, blob.size(), 32);
  auto started = co_await std::move(starting);
  EXPECT_TRUE(started) << "import_tree not sent";
  auto [tx, rx] = std::move(*started);
  co_return Importing{std::move(tx), std::move(rx)};
}

// Sends the verified items of `ranges` of `blob`; false when the store stopped taking them.
inline asio::awaitable<bool> feed(Importing& imp, const TestBlob& blob, ChunkRanges ranges) {
  for (auto& item : blob.items(ranges)) {
    auto send = imp.items.send(std::move(item));
    auto sent = co_await std::move(send);
    if (!sent) co_return false;
  }
  co_return true;
}

// Ends the import and returns the store's reply.
inline asio::awaitable<io::Result<void>> finish(Importing& imp) {
  imp.items = mpsc::Sender<tree::TreeContentItem>();
  auto receiving = imp.reply.recv();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return io::fail(io::ErrorKind::BrokenPipe, "import_tree reply dropped");
  co_return std::move(*answer);
}

// Feeds the verified items of `ranges` of `blob` into the store and returns its reply.
inline asio::awaitable<io::Result<void>> import(Store store, const TestBlob& blob, ChunkRanges ranges) {
  auto starting = start_import(store, blob);
  Importing imp = co_await std::move(starting);
  auto feeding = feed(imp, blob, std::move(ranges));
  co_await std::move(feeding);
  auto finishing = finish(imp);
  co_return co_await std::move(finishing);
}

// An observation of a blob: its stream of bitfields.
inline asio::awaitable<mpsc::Receiver<Bitfield>> observe(Store store, Hash hash) {
  proto::ObserveRequest req{hash};
  api::StoreClient client = store.client();
  auto starting = client.server_streaming(std::move(req), 32);
  auto items = co_await std::move(starting);
  EXPECT_TRUE(items) << "observe not sent";
  co_return std::move(*items);
}

// The blob's current bitfield, as a one-item observation.
inline asio::awaitable<std::optional<Bitfield>> current(Store store, Hash hash) {
  auto watching = observe(store, hash);
  auto items = co_await std::move(watching);
  auto first = items.recv();
  co_return co_await std::move(first);
}

inline asio::awaitable<void> wait_idle(Store store) {
  auto waiting = store.wait_idle();
  auto r = co_await std::move(waiting);
  EXPECT_TRUE(r) << "wait_idle failed";
}

// The OS names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back(name);
  }
  return out;
}

// Threads of open stores in this process (their OS name is the short form "blob-store-N").
inline size_t store_threads() {
  size_t n = 0;
  for (const auto& name : thread_names()) n += name.rfind("blob-store-", 0) == 0;
  return n;
}

// Store threads still alive once those that are ending have had the time to: a stopped
// runtime's detached threads have finished their work when `stopped()` is ready, but may take a
// moment more to leave the process's thread list.
inline size_t store_threads_after_stop() {
  for (int i = 0; i < 1000 && store_threads() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return store_threads();
}

// The numbers N of the threads named "blob-store-N", sorted.
inline std::vector<uint64_t> store_thread_numbers() {
  std::vector<uint64_t> out;
  for (const auto& name : thread_names())
    if (name.rfind("blob-store-", 0) == 0) out.push_back(std::stoull(name.substr(11)));
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string bf(const Bitfield& b) { return b.debug_string(); }

}  // namespace kivo::blobs::test
