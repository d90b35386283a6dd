// kivo-bench share [--durable] PATH...
// Times a share's own work up to its ticket: the shared items are walked and imported into a
// fresh temporary store with the share's store options (not durable; --durable for the receiver's
// setting) and the collection is stored, exactly as `send` does before it registers the share.
// Registration and the relay wait are network round trips and are not part of this figure.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/async/runtime.hpp"
#include "bench/bench.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "transfer/src/lib/import.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using kivo::blobs::store::fs::FsStore;

int run(const std::vector<std::string>& args) {
  bool durable = false;
  std::vector<fs::path> paths;
  for (const auto& a : args) {
    if (a == "--durable") durable = true;
    else paths.push_back(fs::canonical(a));
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: kivo-bench share [--durable] PATH...\n");
    return 2;
  }
  auto runtime = kivo::Runtime::create().value();
  const fs::path dir = fs::temp_directory_path() / ("kivo-bench-share-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto body = [&]() -> asio::awaitable<int> {
    auto options = kivo::blobs::store::fs::Options::make(dir);
    options.durable = durable;
    auto start = std::chrono::steady_clock::now();
    auto loading = FsStore::load_with_opts(dir, std::move(options));
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      std::fprintf(stderr, "store: %s\n", loaded.error().report().c_str());
      co_return 1;
    }
    std::optional<FsStore> store(std::move(*loaded));
    auto importing = kivo::transfer::import(*store, paths, std::nullopt, {});
    auto imported = co_await std::move(importing);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    int rc = 0;
    if (!imported) {
      std::fprintf(stderr, "import: %s\n", imported.error().report().c_str());
      rc = 1;
    } else {
      uint64_t bytes = 0;
      for (uint64_t s : imported->sizes) bytes += s;
      std::printf("%zu files, %llu bytes, %.3f s to the collection (%s store)\n", imported->sizes.size(),
                  static_cast<unsigned long long>(bytes), seconds, durable ? "durable" : "share");
    }
    if (imported) { auto drop = std::move(imported->root); }
    auto down = co_await store->shutdown();
    (void)down;
    std::shared_future<void> stopped = store->stopped();
    store.reset();
    stopped.wait();
    co_return rc;
  };
  int rc = runtime.block_on(body());
  fs::remove_all(dir);
  return rc;
}

const kivo::bench::Register reg("share", "[--durable] PATH...: a share's import up to its collection", run);

}  // namespace
