// kivo-bench receive [--bytes N] [--relay]: the download side of a receive, measured on its own
// process. A child process shares a sparse file of N bytes (default 1 GiB) as a one-file
// collection over loopback QUIC (through a local kivo-relay with --relay); this process runs the
// receive's retry loop with its attempts (sizes, plan, 8 parts in parallel, every chunk group
// verified) into a store in $TMPDIR and exports the file with a rename. Prints the bytes, time and
// MB/s from the first attempt to the exported file, and this process's peak resident memory.
// The service's two requests are left out: they cost the same for any size. Compare with
// `kivo-bench quic [--relay] --bytes N` run in the same session.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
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
#include "bench/local_relay.hpp"
#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/format/collection.hpp"
#include "blobs/src/net_protocol.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "blobs/src/ticket.hpp"
#include "net/endpoint.hpp"
#include "transfer/src/lib/export_collection.hpp"
#include "transfer/src/lib/receive.hpp"

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using blobs::store::fs::FsStore;
using Clock = std::chrono::steady_clock;

struct Loop {
  explicit Loop(int threads) {
    for (int i = 0; i < threads; ++i) pool.emplace_back([this] { io.run(); });
  }
  ~Loop() {
    work.reset();
    io.stop();
    for (auto& t : pool) t.join();
  }
  template <class T> T run(asio::awaitable<T> task) {
    auto in_task = [](Executor ex, asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> {
      auto handle = kivo::spawn(ex, std::move(t));
      auto joined = co_await handle.join();
      if (!joined) co_return std::nullopt;
      co_return std::move(*joined);
    };
    // T is an optional here: an aborted task gives an empty one.
    auto result = asio::co_spawn(io, in_task(io.get_executor(), std::move(task)), asio::use_future).get();
    return result ? std::move(*result) : T();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> pool;
};

// The child: shares the file, writes the ticket to `out`, serves until `in` reaches its end.
int provide(const fs::path& dir, const fs::path& file, std::optional<std::string> relay, int out, int in) {
  Loop loop(4);
  auto sharing = [](fs::path dir, fs::path file, std::optional<std::string> relay,
                    Executor ex) -> asio::awaitable<std::optional<std::string>> {
    auto loading = FsStore::load(dir);
    auto store = co_await std::move(loading);
    if (!store) co_return std::nullopt;
    blobs::api::proto::ImportPathRequest req{file, blobs::api::proto::ImportMode::TryReference,
                                             blobs::BlobFormat::Raw, blobs::Scope{}};
    auto importing = store->blobs().add_path_with_opts_impl(std::move(req)).temp_tag();
    auto tag = co_await std::move(importing);
    if (!tag) co_return std::nullopt;
    blobs::format::Collection c;
    c.push(file.filename().string(), tag->hash());
    auto storing = c.store(*store);
    auto root = co_await std::move(storing);
    if (!root) co_return std::nullopt;
    net::EndpointOptions options;
    options.alpns = {std::string(blobs::kAlpn)};
    options.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
    if (relay) {
      options.relay_urls = {*relay};
      options.relay_only = true;
    }
    auto bound = net::Endpoint::bind(ex, options);
    if (!bound) co_return std::nullopt;
    net::EndpointAddr addr(bound->id());
    if (relay) {
      co_await bound->online();
      addr = bound->addr();
    } else {
      auto local = bound->local_addrs();
      addr.direct_addresses = {local.begin(), local.end()};
    }
    spawn(ex, serve_blobs(*bound, blobs::BlobsProtocol::create(*store)));
    // Kept alive for the process's life: the tags and the store.
    static std::vector<blobs::TempTag> keep;
    keep.push_back(std::move(*tag));
    keep.push_back(std::move(*root));
    static std::optional<FsStore> kept;
    kept.emplace(std::move(*store));
    co_return blobs::BlobTicket(addr, keep.back().hash(), blobs::BlobFormat::HashSeq).to_string();
  };
  auto ticket = loop.run(sharing(dir, file, relay, loop.io.get_executor()));
  if (!ticket) return 1;
  std::string line = *ticket + "\n";
  if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  char c;
  while (::read(in, &c, 1) > 0) {
  }
  std::_Exit(0);
}

int run(const std::vector<std::string>& args) {
  uint64_t bytes = uint64_t{1} << 30;
  bool through_relay = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bytes" && i + 1 < args.size()) bytes = std::stoull(args[++i]);
    else if (args[i] == "--relay") through_relay = true;
    else {
      std::fprintf(stderr, "usage: kivo-bench receive [--bytes N] [--relay]\n");
      return 2;
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = fs::path(tmp && *tmp ? tmp : "/tmp") / ("kivo-bench-receive-" + std::to_string(::getpid()));
  fs::create_directories(base / "files");
  const fs::path file = base / "files" / "big.bin";
  {
    // Sparse: the sender reads zeros without the disk holding them.
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return 1;
    ::close(fd);
  }
  LocalRelay relay;
  if (through_relay && !relay.start()) return 1;
  int to_parent[2], to_child[2];
  if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    std::optional<std::string> url;
    if (through_relay) url = relay.url;
    relay.pid = -1;  // the parent's to stop
    return provide(base / "sender", file, url, to_parent[1], to_child[0]);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::string line;
  char c;
  while (::read(to_parent[0], &c, 1) == 1 && c != '\n') line += c;
  auto ticket = blobs::BlobTicket::parse(line);
  int status = 1;
  if (!ticket) {
    std::fprintf(stderr, "the sending side did not start\n");
  } else {
    // As many threads as the programs' runtime has.
    Loop loop(static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
    const fs::path dest = base / "dest";
    auto receiving = [](blobs::BlobTicket ticket, fs::path dest, std::optional<std::string> relay,
                        Executor ex) -> asio::awaitable<std::optional<double>> {
      auto loading = FsStore::load(dest / (".kivo-" + ticket.hash().to_hex()));
      auto loaded = co_await std::move(loading);
      if (!loaded) co_return std::nullopt;
      std::optional<FsStore> store(std::move(*loaded));
      net::EndpointOptions options;
      if (relay) options.relay_urls = {*relay};
      auto bound = net::Endpoint::bind(ex, options);
      if (!bound) co_return std::nullopt;
      if (relay) co_await bound->online();
      transfer::EventCallback callback = [](transfer::Event) {};
      transfer::DownloadInputs in;
      in.store = &*store;
      in.endpoint = &*bound;
      in.ticket = &ticket;
      in.callback = &callback;
      in.relay = std::make_shared<std::atomic<bool>>(relay.has_value());
      in.counted = UINT64_MAX;
      in.dest = dest;
      auto t0 = Clock::now();
      auto fetching = transfer::fetch(in);
      auto fetched = co_await std::move(fetching);
      if (!fetched) {
        std::fprintf(stderr, "receive failed: %s\n", fetched.error().report().c_str());
        co_return std::nullopt;
      }
      auto exporting = transfer::export_collection(*store, ticket.hash(), dest);
      auto saved = co_await std::move(exporting);
      auto t1 = Clock::now();
      if (!saved) {
        std::fprintf(stderr, "export failed: %s\n", saved.error().report().c_str());
        co_return std::nullopt;
      }
      co_await bound->close();
      auto shutting = store->shutdown();
      static_cast<void>(co_await std::move(shutting));
      co_return std::chrono::duration<double>(t1 - t0).count();
    };
    auto seconds = loop.run(receiving(*ticket, dest, through_relay ? std::optional(relay.url) : std::nullopt,
                                      loop.io.get_executor()));
    if (seconds) {
      struct rusage usage {};
      ::getrusage(RUSAGE_SELF, &usage);
      std::printf("receive%s: %llu bytes in %.3f s: %.0f MB/s; receiver peak RSS %.1f MiB\n",
                  through_relay ? " through the relay" : "", static_cast<unsigned long long>(bytes), *seconds,
                  static_cast<double>(bytes) / 1e6 / *seconds, static_cast<double>(usage.ru_maxrss) / 1024.0);
      status = 0;
    }
  }
  ::close(to_child[1]);
  int child_status = 0;
  ::waitpid(child, &child_status, 0);
  std::error_code ec;
  fs::remove_all(base, ec);
  return status;
}

const Register registered("receive", "[--bytes N] [--relay]: the download side of a receive, MB/s and peak RSS", run);

}  // namespace
}  // namespace kivo::bench
