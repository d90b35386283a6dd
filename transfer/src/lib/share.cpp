#include "transfer/src/lib/share.hpp"

#include <future>
#include <memory>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "base/async/mpsc.hpp"
#include "base/async/select.hpp"
#include "base/async/sleep.hpp"
#include "base/log/log.hpp"
#include "blobs/src/format/collection.hpp"
#include "blobs/src/net_protocol.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "blobs/src/ticket.hpp"
#include "net/router.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/account/token.hpp"
#include "transfer/src/lib/endpoint.hpp"
#include "transfer/src/lib/guard.hpp"
#include "transfer/src/lib/import.hpp"
#include "transfer/src/lib/printable.hpp"
#include "transfer/src/lib/send_folder.hpp"
#include "transfer/src/lib/settings.hpp"
#include "transfer/src/lib/share_progress.hpp"

namespace kivo::transfer {

namespace fs = std::filesystem;
namespace ev = blobs::provider::events;

namespace {

log::Target kLog{"kivo_transfer::share"};

constexpr const char* kNoRelay =
    "could not reach the relay server; check the internet connection and any KIVO_RELAY settings";

// Runs `work` as a task of its own, raced against `stop`, which is looked at first. None: the
// stop won, and `work` has been abandoned and has ended.
template <class T>
asio::awaitable<std::optional<Outcome<T>>> unless_stopped(JoinHandle<void>& stop, asio::awaitable<Outcome<T>> work) {
  if (stop.is_finished()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  JoinHandle<Outcome<T>> task = spawn(ex, std::move(work));
  auto first = co_await select_biased(stop, task);
  if (first.index() == 0) {
    task.abort();
    auto ended = co_await task.join();
    (void)ended;
    co_return std::nullopt;
  }
  auto& joined = std::get<1>(first);
  if (!joined) co_return std::optional<Outcome<T>>(fail("the share stopped unexpectedly: " + joined.error().message()));
  co_return std::optional<Outcome<T>>(std::move(*joined));
}

uint64_t count_or_zero(const account::Json& body, const char* key) {
  if (!body.is_object()) return 0;
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

// The shared file behind `blob`, for the log: its path as walked from the shared items, else its
// name in the collection, else the blob's hash. Only looked up when a file was found changed.
asio::awaitable<std::string> file_of(blobs::api::Store store, blobs::Hash root, blobs::Hash blob,
                                     const std::vector<fs::path>& paths, const std::optional<std::string>& name) {
  blobs::format::StoreSimpleStore simple(std::move(store));
  auto loading = blobs::format::Collection::load(root, simple);
  auto collection = co_await std::move(loading);
  if (!collection) co_return blob.to_hex();
  std::optional<std::string> entry;
  for (const auto& [entry_name, hash] : *collection)
    if (hash == blob) {
      entry = entry_name;
      break;
    }
  if (!entry) co_return blob.to_hex();
  auto walked = walk_shared(paths, name);
  if (walked)
    for (const FileEntry& file : *walked)
      if (file.name == *entry) co_return file.path.string();
  co_return *entry;
}

asio::awaitable<Outcome<void>> wait_online(net::Endpoint endpoint, std::chrono::milliseconds limit) {
  auto online = endpoint.online();
  auto waited = co_await timeout(limit, std::move(online));
  if (!waited) co_return std::unexpected(Error(waited.error()).context(kNoRelay));
  co_return Outcome<void>();
}

// Ends a router that was started a moment ago. The endpoint is closed first, which ends the
// router's accept loop by itself: a router shut down right after it started may otherwise
// wait for an accept loop that has not yet begun to wait and so never sees the cancellation.
asio::awaitable<void> close_early(net::Endpoint endpoint, net::Router& router) {
  co_await endpoint.close();
  co_await router.shutdown();
}

}  // namespace

asio::awaitable<Outcome<void>> allow_share(std::string hash, uint64_t size) {
  auto token = account::token();
  if (!token) co_return fail("sign in to send");
  std::string path = "/api/shares";
  std::optional<account::Json> body = account::Json{{"hash", std::move(hash)}, {"size", size}};
  auto answer = co_await account::call(std::move(path), std::move(token), std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  switch (answer->status) {
    case 200: co_return Outcome<void>();
    case 401: {
      if (auto saved = account::save(std::nullopt); !saved) co_return std::unexpected(saved.error());
      co_return fail("sign in to send; you were signed out");
    }
    case 402:
      co_return fail("monthly limit reached: this is " + byte_amount(size) + ", and " +
                     byte_amount(count_or_zero(answer->body, "used")) + " of your " +
                     byte_amount(count_or_zero(answer->body, "limit")) + " is used");
    default: co_return fail(account::server_answered(*answer));
  }
}

asio::awaitable<Outcome<void>> share(blobs::api::Store store, std::vector<fs::path> paths,
                                     std::optional<std::string> name, std::vector<std::string> to,
                                     EventCallback callback, JoinHandle<void>& stop, SendOptions options) {
  auto stage = [&](std::string_view name) {
    if (options.stage) options.stage(name);
  };
  // 1. Import. The items are kept to name a file that is found changed later.
  stage("importing");
  const std::vector<fs::path> shared_paths = paths;
  const std::optional<std::string> shared_name = name;
  auto importing = import(store, std::move(paths), std::move(name), callback);
  auto imported = co_await unless_stopped(stop, std::move(importing));
  if (!imported) co_return Outcome<void>();
  if (!*imported) co_return std::unexpected(imported->error());
  ImportedShare shared = std::move(**imported);
  const uint64_t files = shared.sizes.size();
  uint64_t bytes = 0;
  for (uint64_t s : shared.sizes) bytes += s;
  const std::string root = shared.root.hash().to_hex();

  // 2. Registration.
  stage("registering");
  auto registering = allow_share(root, bytes);
  auto registered = co_await unless_stopped(stop, std::move(registering));
  if (!registered) co_return Outcome<void>();
  if (!*registered) co_return std::unexpected(registered->error());

  // 3. Serving set-up. The router accepts from here on; early connections wait in the channels.
  stage("binding");
  auto sizes = std::make_shared<std::vector<uint64_t>>();
  sizes->reserve(files + 2);
  sizes->push_back(0);
  sizes->push_back(0);
  sizes->insert(sizes->end(), shared.sizes.begin(), shared.sizes.end());
  std::shared_ptr<const std::vector<uint64_t>> size_table = std::move(sizes);
  auto [provider_tx, provider_rx] = mpsc::channel<ev::ProviderMessage>(32);
  auto [paths_tx, paths_rx] = mpsc::channel<bool>(8);
  auto blobs = blobs::BlobsProtocol::create(store, ev::EventSender(ev::EventMask::share(), std::move(provider_tx)));
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(to));
  auto ex = co_await asio::this_coro::executor;
  auto guard = std::make_shared<Watched>(std::move(blobs), std::move(paths_tx), std::move(allowed), root, ex);
  std::vector<std::string> alpns = {std::string(blobs::kAlpn)};
  auto bound = co_await endpoint(std::move(alpns));
  if (!bound) co_return std::unexpected(bound.error());
  net::Router router = net::Router::builder(*bound).accept(std::string(blobs::kAlpn), guard).spawn();
  guard.reset();

  // 4. Online.
  stage("waiting online");
  // The wait is not aborted when the stop comes: closing the endpoint (with the router) ends it,
  // and only then is it joined, so nothing of it outlives the share.
  std::optional<Outcome<void>> online;
  if (!stop.is_finished()) {
    auto waiting = wait_online(*bound, options.online_timeout);
    JoinHandle<Outcome<void>> task = spawn(ex, std::move(waiting));
    auto first = co_await select_biased(stop, task);
    if (first.index() == 0) {
      co_await close_early(*bound, router);
      auto ended = co_await task.join();
      (void)ended;
    } else if (auto& joined = std::get<1>(first); !joined) {
      online = fail("the share stopped unexpectedly: " + joined.error().message());
    } else {
      online = std::move(*joined);
    }
  }
  if (!online || !*online) {
    co_await close_early(*bound, router);
    if (!online) co_return Outcome<void>();
    co_return std::unexpected(online->error());
  }

  // 5. Ready.
  stage("serving");
  blobs::BlobTicket ticket(bound->addr(), shared.root.hash(), blobs::BlobFormat::HashSeq);
  if (callback) callback(event::Ready{files, bytes, std::move(ticket)});

  // 6. Until the stop signal: connections, paths and per-receiver progress.
  auto [progress_tx, progress_rx] = mpsc::channel<ProgressReport>(32);
  ProgressTable table(bytes, files);
  // Blobs whose file was found changed: each is logged once, however many receivers ask for it.
  std::set<blobs::Hash> changed;
  bool paths_open = true, provider_open = true;
  auto emit = [&](Event e) {
    if (callback) callback(std::move(e));
  };
  for (;;) {
    auto path_branch = when(paths_open, paths_rx);
    auto provider_branch = when(provider_open, provider_rx);
    auto next = co_await select(stop, path_branch, provider_branch, progress_rx);
    if (next.index() == 0) break;
    if (next.index() == 1) {
      auto& direct = std::get<1>(next);
      if (!direct) paths_open = false;
      else emit(event::Path{*direct});
    } else if (next.index() == 2) {
      auto& message = std::get<2>(next);
      if (!message) {
        provider_open = false;
        continue;
      }
      if (auto* connected = std::get_if<ev::msg::ClientConnectedNotify>(&*message)) {
        table.connected(connected->inner.value.connection_id);
        emit(event::Connected{});
      } else if (auto* closed = std::get_if<ev::msg::ConnectionClosed>(&*message)) {
        table.closed(closed->inner.connection_id);
        emit(event::Disconnected{});
      } else if (auto* get = std::get_if<ev::msg::GetRequestReceivedNotify>(&*message)) {
        const auto& received = get->inner.value;
        auto tracking = track(size_table, progress_tx, received.connection_id, received.request_id,
                              received.request.ranges, std::move(get->rx));
        spawn(ex, std::move(tracking));
      }
    } else {
      auto& report = std::get<3>(next);
      if (!report) continue;
      if (report->changed) {
        if (changed.insert(*report->changed).second) {
          auto finding = file_of(store, shared.root.hash(), *report->changed, shared_paths, shared_name);
          std::string file = co_await std::move(finding);
          log::warn(kLog, "{} changed after it was shared; receivers cannot download it until it is shared again",
                    printable(file));
        }
        continue;
      }
      if (auto progress = table.report(*report, ProgressTable::Clock::now())) emit(*progress);
    }
  }

  // 7. The end: the collection may go, the router shuts the store down and closes the endpoint.
  { blobs::TempTag released = std::move(shared.root); }
  co_await router.shutdown();
  co_return Outcome<void>();
}

asio::awaitable<Outcome<void>> send(std::vector<fs::path> paths, std::optional<std::string> name,
                                    std::vector<std::string> to, EventCallback callback, StopSignal stop) {
  auto sending = send(std::move(paths), std::move(name), std::move(to), std::move(callback), std::move(stop), SendOptions{});
  co_return co_await std::move(sending);
}

asio::awaitable<Outcome<void>> send(std::vector<fs::path> paths, std::optional<std::string> name,
                                    std::vector<std::string> to, EventCallback callback, StopSignal stop,
                                    SendOptions options) {
  if (!account::token()) co_return fail("sign in to send");
  std::vector<fs::path> resolved;
  for (const auto& path : paths) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) co_return std::unexpected(Error(io::Error::from_errno(ec.value())).context("cannot read " + path.string()));
    resolved.push_back(std::move(canonical));
  }
  auto folder = SendFolder::create();
  if (!folder) co_return std::unexpected(folder.error());

  auto ex = co_await asio::this_coro::executor;
  JoinHandle<void> stopping = spawn(ex, std::move(stop));

  auto store_options = blobs::store::fs::Options::make(folder->path());
  // Deleted when the share ends: durable commits would buy nothing.
  store_options.durable = false;
  auto opening = blobs::store::fs::FsStore::load_with_opts(folder->path(), std::move(store_options));
  auto store = co_await std::move(opening);
  if (!store) {
    stopping.abort();
    auto ended = co_await stopping.join();
    (void)ended;
    co_return std::unexpected(Error(store.error()));
  }
  auto sharing = share(*store, std::move(resolved), std::move(name), std::move(to), std::move(callback), stopping, options);
  Outcome<void> result = co_await std::move(sharing);
  stopping.abort();
  auto ended = co_await stopping.join();
  (void)ended;
  auto down = co_await store->shutdown();
  (void)down;
  // Removed once nothing of the store runs any more, so that no late write recreates a file in
  // it; a handle that somebody keeps too long does not keep the folder.
  std::shared_future<void> stopped = store->stopped();
  store = std::unexpected(AnyError::msg("released"));
  auto wait = [stopped] { stopped.wait_for(std::chrono::seconds(10)); };
  co_await spawn_blocking(std::move(wait));
  folder->remove();
  co_return result;
}

}  // namespace kivo::transfer
