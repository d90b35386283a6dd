// kivo-bench import [--copy | --floor] [--jobs N] DIR
// Imports every regular file below DIR into a fresh store in a temporary folder, the way a share
// does (largest first, N imports at a time, N = hardware threads by default; mode TryReference,
// or Copy with --copy), and prints the files, the bytes and the throughput. The store lies below
// $TMPDIR (default /tmp) and is removed afterwards. Compare one large file with `kivo-bench hash
// FILE`, and many small files (e.g. /usr/include) for the cost per file.
// --floor does only what no import can skip: open, read and hash (root and outboard) each file on
// N threads, without a store; the import's files/s are judged against it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/async/task.hpp"
#include "bench/bench.hpp"
#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "tree/src/io/outboard.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace proto = kivo::blobs::api::proto;
using kivo::blobs::store::fs::FsStore;

int usage() {
  std::fprintf(stderr, "usage: kivo-bench import [--copy | --floor] [--jobs N] DIR\n");
  return 2;
}

struct Input {
  fs::path path;
  uint64_t size;
};

// Imports `inputs[next..]` one after the other, taking the next index from the shared counter.
asio::awaitable<void> worker(const kivo::blobs::api::Store& store, const std::vector<Input>& inputs, size_t& next,
                             proto::ImportMode mode, uint64_t& failures) {
  while (next < inputs.size()) {
    const Input& input = inputs[next++];
    proto::ImportPathRequest req{input.path, mode, kivo::blobs::BlobFormat::Raw, kivo::blobs::Scope{}};
    auto importing = store.blobs().add_path_with_opts_impl(std::move(req)).temp_tag();
    auto tag = co_await std::move(importing);
    if (!tag) {
      if (failures++ < 5) std::fprintf(stderr, "%s: %s\n", input.path.c_str(), tag.error().report().c_str());
    }
  }
}

// The floor: each of `jobs` threads opens, reads and hashes the next file until none is left.
// Returns the files that failed.
uint64_t hash_all(const std::vector<Input>& inputs, unsigned jobs) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> failures{0};
  auto work = [&] {
    std::vector<uint8_t> data;
    std::vector<uint8_t> outboard;
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= inputs.size()) return;
      int fd = ::open(inputs[i].path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      bool ok = fd >= 0 && ::fstat(fd, &st) == 0;
      if (ok) {
        uint64_t size = static_cast<uint64_t>(st.st_size);
        data.resize(size);
        outboard.resize(kivo::tree::ChunkTree(size, kivo::tree::kBlockSize).outboard_size());
        kivo::tree::FdReadAt reader(fd);
        ok = kivo::tree::read_exact_at(reader, 0, std::span<uint8_t>(data)).has_value();
        if (ok) static_cast<void>(kivo::tree::compute_outboard(data, kivo::tree::kBlockSize, outboard));
      }
      if (fd >= 0) ::close(fd);
      if (!ok) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < jobs; ++i) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  return failures.load();
}

int run(const std::vector<std::string>& args) {
  proto::ImportMode mode = proto::ImportMode::TryReference;
  bool floor = false;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--copy") {
      mode = proto::ImportMode::Copy;
    } else if (args[i] == "--floor") {
      floor = true;
    } else if (args[i] == "--jobs" && i + 1 < args.size()) {
      char* end = nullptr;
      unsigned long n = std::strtoul(args[++i].c_str(), &end, 10);
      if (*end != '\0' || n == 0 || n > 1024) return usage();
      jobs = static_cast<unsigned>(n);
    } else if (dir.empty() && !args[i].starts_with("--")) {
      dir = args[i];
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();

  std::vector<Input> inputs;
  std::error_code ec;
  fs::path root = fs::absolute(dir, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) inputs.push_back({it->path(), it->file_size(type_ec)});
  }
  if (ec) {
    std::fprintf(stderr, "kivo-bench import: %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.size > b.size; });
  uint64_t bytes = 0;
  for (const auto& input : inputs) bytes += input.size;

  if (floor) {
    auto start = std::chrono::steady_clock::now();
    uint64_t failed = hash_all(inputs, jobs);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%zu files, %llu bytes, %.3f s, %.2f GB/s, %.0f files/s (floor: open, read, hash; %u jobs)%s\n",
                inputs.size(), static_cast<unsigned long long>(bytes), seconds,
                seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0.0,
                seconds > 0 ? static_cast<double>(inputs.size()) / seconds : 0.0, jobs,
                failed ? (" " + std::to_string(failed) + " failed").c_str() : "");
    return failed ? 1 : 0;
  }

  // The store goes below $TMPDIR (default /tmp), so a tmpfs and a disk can be compared.
  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/kivo-bench-import-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::perror("kivo-bench import: mkdtemp");
    return 1;
  }
  fs::path store_dir = tmpl;
  uint64_t failures = 0;
  double seconds = 0;
  bool opened = kivo::block_on([&]() -> asio::awaitable<bool> {
    auto loading = FsStore::load(store_dir);
    auto loaded = co_await std::move(loading);
    if (!loaded) {
      std::fprintf(stderr, "kivo-bench import: store: %s\n", loaded.error().report().c_str());
      co_return false;
    }
    std::optional<FsStore> store(std::move(*loaded));
    auto start = std::chrono::steady_clock::now();
    kivo::Executor ex = co_await asio::this_coro::executor;
    size_t next = 0;
    std::vector<kivo::JoinHandle<void>> workers;
    for (unsigned i = 0; i < jobs; ++i) workers.push_back(kivo::spawn(ex, worker(*store, inputs, next, mode, failures)));
    for (auto& w : workers) {
      auto joining = w.join();
      static_cast<void>(co_await std::move(joining));
    }
    auto syncing = store->sync_db();
    static_cast<void>(co_await std::move(syncing));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::shared_future<void> stopped = store->stopped();
    store.reset();
    stopped.wait();
    co_return true;
  }());
  fs::remove_all(store_dir, ec);
  if (!opened) return 1;

  std::printf("%zu files, %llu bytes, %.3f s, %.2f GB/s, %.0f files/s (%s, %u jobs)%s\n", inputs.size(),
              static_cast<unsigned long long>(bytes), seconds, seconds > 0 ? static_cast<double>(bytes) / seconds / 1e9 : 0.0,
              seconds > 0 ? static_cast<double>(inputs.size()) / seconds : 0.0,
              mode == proto::ImportMode::Copy ? "copy" : "reference", jobs,
              failures ? (" " + std::to_string(failures) + " failed").c_str() : "");
  return failures ? 1 : 0;
}

const kivo::bench::Register reg("import", "[--copy | --floor] [--jobs N] DIR: import every file below DIR into a fresh store",
                                run);

}  // namespace
