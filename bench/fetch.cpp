// kivo-bench fetch [--bytes N] [--files N]: one process, two file-system stores, a providing
// endpoint that serves the first over the blob protocol and a fetching endpoint, on loopback
// QUIC. The provider imports N random bytes as one blob (default 1 GiB), or N files of 4 KiB as
// a collection; the fetcher downloads the content into its empty store, every chunk group
// verified on arrival. Line 1: the fetch's bytes, time and MB/s; line 2: `kivo-bench quic` for
// the same byte count, the ceiling the fetch is judged against. Both stores lie below $TMPDIR
// (default /tmp) and are removed afterwards.
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/task.hpp"
#include "base/random.hpp"
#include "bench/bench.hpp"
#include "bench/serve_blobs.hpp"
#include "bench/sizes.hpp"
#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/api/remote.hpp"
#include "blobs/src/format/collection.hpp"
#include "blobs/src/net_protocol.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "net/endpoint.hpp"

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using blobs::store::fs::FsStore;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kFileBytes = 4096;

// One io_context run by `threads` threads.
struct Loop {
  // The threads start in the constructor body, after every member is initialised, so `io` and its
  // work guard exist before the first run() call; the guard keeps run() from returning while the
  // loop is idle.
  explicit Loop(int threads) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  // stop() makes run() return even with handlers still queued, so pending tasks are abandoned, not
  // finished. Joining comes last, before `io` is destroyed under its threads.
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
  // Blocks the calling thread until the task ends and rethrows its exception. Call it from outside
  // the loop's own threads, which are needed to run the task.
  void run(asio::awaitable<void> task) { asio::co_spawn(io, std::move(task), asio::use_future).get(); }
  template <class T> T run(asio::awaitable<T> task) {
    // co_spawn needs a default-constructible result to pass along with an exception, which T may
    // not be; the optional supplies one. It is engaged whenever get() returns normally. The lambda
    // captures nothing and takes the task as a parameter, so the coroutine frame owns it.
    auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
    return std::move(*asio::co_spawn(io, wrapped(std::move(task)), asio::use_future).get());
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
};

// The same size and seed give the same bytes. Eight bytes are copied per draw, then one draw is
// spent on each leftover byte: n = 20 takes two whole words and four single-byte draws.
std::vector<uint8_t> seeded_bytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(n);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(out.data() + i, &v, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<uint8_t>(rng());
  return out;
}

// Imports the data as one raw blob and hands its temporary tag to the caller. A failure is printed
// here, so callers just return on nullopt.
asio::awaitable<std::optional<blobs::TempTag>> add(blobs::api::Store store, std::vector<uint8_t> data) {
  blobs::api::proto::ImportBytesRequest req{Bytes(std::move(data)), blobs::BlobFormat::Raw, blobs::Scope{}};
  auto importing = store.blobs().add_bytes_impl(std::move(req)).temp_tag();
  auto tag = co_await std::move(importing);
  if (!tag) {
    std::fprintf(stderr, "import failed: %s\n", tag.error().report().c_str());
    co_return std::nullopt;
  }
  co_return std::move(*tag);
}

// `result` tells how the transfer ended, while `complete` comes from a separate look into the
// receiving store. On a failed connection the defaults of 0 seconds and false remain.
struct Fetched {
  std::expected<blobs::get::Stats, blobs::get::GetError> result;
  double seconds = 0;
  bool complete = false;
};

asio::awaitable<Fetched> fetch(net::Endpoint client, net::EndpointAddr to, blobs::api::Remote remote,
                               blobs::HashAndFormat content) {
  auto connecting = client.connect(to, std::string(blobs::kAlpn));
  auto conn = co_await std::move(connecting);
  if (!conn) {
    // A connection failure is wrapped as a GetError so that the caller reports it through the same
    // path as a failed transfer.
    Fetched failed{std::unexpected(blobs::get::GetError::local_failure(AnyError(conn.error())))};
    co_return failed;
  }
  // The clock starts after the connection is up and stops before the completeness check, so
  // neither the handshake nor the local lookup lowers the reported rate.
  auto t0 = Clock::now();
  auto getting = remote.fetch(*conn, content).complete();
  auto result = co_await std::move(getting);
  auto t1 = Clock::now();
  auto checking = remote.local(content);
  auto local = co_await std::move(checking);
  conn->close(0, "done");
  Fetched out{std::move(result), std::chrono::duration<double>(t1 - t0).count(), local && local->is_complete()};
  co_return out;
}

int run(const std::vector<std::string>& args) {
  uint64_t bytes = 1ull << 30;
  uint64_t files = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    std::optional<uint64_t> v;
    // Each option must be followed by a nonzero size; an unknown option, a missing value or zero
    // ends in the usage text and exit code 2. A repeated option keeps its last value.
    if ((args[i] == "--bytes" || args[i] == "--files") && i + 1 < args.size()) v = parse_size(args[i + 1]);
    if (!v || *v == 0) {
      std::fprintf(stderr, "usage: kivo-bench fetch [--bytes N] [--files N]\n");
      return 2;
    }
    (args[i] == "--bytes" ? bytes : files) = *v;
    // Skips the value just consumed; the loop's own increment then moves to the next option.
    ++i;
  }

  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The 8 random bytes give 16 hex digits, keeping concurrent
  // runs in separate directories.
  fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("kivo-bench-fetch-" + kivo::random_hex(8));
  int status = 1;
  uint64_t total = 0;
  {
    // Declared before the stores, and so destroyed after them: the loops must still be running
    // while the stores shut down.
    Loop server_loop(2), client_loop(2);
    std::optional<FsStore> provider_store, fetcher_store;
    {
      auto p = server_loop.run(FsStore::load(base / "provider"));
      auto f = client_loop.run(FsStore::load(base / "fetcher"));
      if (!p || !f) {
        std::fprintf(stderr, "cannot open the stores below %s\n", base.c_str());
        return 1;
      }
      provider_store.emplace(std::move(*p));
      fetcher_store.emplace(std::move(*f));
    }
    // Outlives the lambda below, so the tags are held through the whole transfer and dropped just
    // before the stores.
    std::vector<blobs::TempTag> tags;
    // Running the work in a lambda lets each early return still reach the store shutdown and
    // directory removal below. Its local store handles and endpoints are gone by then.
    status = [&]() -> int {
    blobs::api::Store provider = *provider_store;
    blobs::api::Store fetcher = *fetcher_store;

    // The content: one blob, or a collection of 4 KiB files.
    blobs::HashAndFormat content;
    // A nonzero --files takes precedence, and --bytes is then ignored.
    if (files == 0) {
      auto tag = server_loop.run(add(provider, seeded_bytes(bytes, 1)));
      if (!tag) return 1;
      content = tag->hash_and_format();
      total = bytes;
      tags.push_back(std::move(*tag));
    } else {
      blobs::format::Collection collection;
      for (uint64_t i = 0; i < files; ++i) {
        // A different seed per file gives the files different contents, and so different hashes.
        auto tag = server_loop.run(add(provider, seeded_bytes(kFileBytes, i + 1)));
        if (!tag) return 1;
        collection.push("file-" + std::to_string(i), tag->hash());
        tags.push_back(std::move(*tag));
      }
      auto root = server_loop.run(collection.store(provider));
      if (!root) {
        std::fprintf(stderr, "cannot store the collection: %s\n", root.error().report().c_str());
        return 1;
      }
      const auto stored = collection.to_blobs();
      content = root->hash_and_format();
      // The fetch also transfers the collection's metadata and root blobs, so they count: 3 files
      // make 12288 bytes plus those two sizes. Without them the exact comparison after the fetch
      // would fail.
      total = files * kFileBytes + stored.meta.size() + stored.root.bytes().size();
      tags.push_back(std::move(*root));
    }

    net::EndpointOptions server_options;
    server_options.alpns = {std::string(blobs::kAlpn)};
    // Port 0 lets the system choose a free port; the address given to the client is therefore read
    // back from the bound endpoint.
    server_options.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
    net::EndpointOptions client_options;
    client_options.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
    auto server = net::Endpoint::bind(server_loop.io.get_executor(), server_options);
    auto client = net::Endpoint::bind(client_loop.io.get_executor(), client_options);
    if (!server || !client) {
      std::fprintf(stderr, "cannot bind the endpoints\n");
      return 1;
    }
    net::EndpointAddr to(server->id());
    auto local = server->local_addrs();
    to.direct_addresses = {local.begin(), local.end()};
    auto handler = blobs::BlobsProtocol::create(provider);
    // Serves on the provider's loop, so the two sides run on separate threads. The task has to be
    // running before the client connects.
    auto serving = spawn(server_loop.io.get_executor(), serve_blobs(*server, handler));

    // As a task of the runtime, the way the receive operation runs it: the download then shares
    // the reader's strand instead of waking another thread for every item.
    auto as_task = [](net::Endpoint c, net::EndpointAddr a, blobs::api::Remote r,
                      blobs::HashAndFormat what) -> asio::awaitable<Fetched> {
      auto ex = co_await asio::this_coro::executor;
      JoinHandle<Fetched> task = spawn(ex, fetch(std::move(c), std::move(a), std::move(r), what));
      auto joining = task.join();
      auto joined = co_await std::move(joining);
      if (!joined) {
        Fetched failed{std::unexpected(blobs::get::GetError::local_failure(AnyError(joined.error())))};
        co_return failed;
      }
      co_return std::move(*joined);
    };
    // Blocks the main thread until the fetch has ended. Both endpoints are then closed, each on
    // its own loop, before the result is examined, so a failed fetch is also shut down in order.
    Fetched fetched = client_loop.run(as_task(*client, to, fetcher.remote(), content));
    client_loop.run(client->close());
    server_loop.run(server->close());
    serving.abort();
    if (!fetched.result) {
      std::fprintf(stderr, "fetch failed: %s\n", fetched.result.error().report().c_str());
      return 1;
    }
    // The fetcher began empty, so all the content must have come over the wire: the store has to
    // be complete and the payload count has to equal `total` exactly.
    if (!fetched.complete || fetched.result->counters.payload_bytes_read != total) {
      std::fprintf(stderr, "fetch incomplete: %llu of %llu bytes read in %.3f s, the store is missing some\n",
                   static_cast<unsigned long long>(fetched.result->counters.payload_bytes_read),
                   static_cast<unsigned long long>(total), fetched.seconds);
      return 1;
    }
    {
      std::string what = files ? " (" + std::to_string(files) + " files of 4 KiB)" : "";
      // MB means 10^6 bytes: 1 GiB in 0.5 s is 1073.74 / 0.5, printed as 2147 MB/s.
      std::printf("fetch%s: %llu bytes verified in %.3f s: %.0f MB/s\n", what.c_str(),
                  static_cast<unsigned long long>(total), fetched.seconds,
                  static_cast<double>(total) / 1e6 / fetched.seconds);
      std::fflush(stdout);
    }
    return 0;
    }();
    tags.clear();
    // Taken before the reset, since the stores can no longer be asked afterwards. Waiting on both
    // lets them finish before their loops stop and their directory is deleted.
    auto provider_stopped = provider_store->stopped();
    auto fetcher_stopped = fetcher_store->stopped();
    provider_store.reset();
    fetcher_store.reset();
    provider_stopped.wait();
    fetcher_stopped.wait();
  }
  fs::remove_all(base);
  // A failed fetch skips the comparison run. Otherwise the exit code is that of `quic`, run with
  // the fetch's actual byte count, including any collection overhead.
  if (status != 0) return status;
  // The raw transport for the same byte count.
  return Registry::commands().at("quic").run({"--bytes", std::to_string(total)});
}

}  // namespace

// Its constructor adds the command to the registry during static initialisation. The map is a
// function-local static created on first use, so the order in which source files are initialised
// does not matter.
Register fetch_command("fetch",
                       "download --bytes N (default 1 GiB) or --files N files of 4 KiB from a provider into an "
                       "empty store over loopback QUIC; then `quic` for the same byte count",
                       run);

}  // namespace kivo::bench
