#pragma once
// Whole receives against real parts: a real kivo-service and kivo-relay (TransferTest), shares
// made by the real `send` on files in a temporary folder, and a stand-in sender for what a real
// share cannot be made to do (refuse with each of the guard's closes, serve a collection that a
// hostile sender built): a real store served over real QUIC on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/async/oneshot.hpp"
#include "base/async/sleep.hpp"
#include "base/async/task.hpp"
#include "base/async/task_set.hpp"
#include "blobs/src/api/add_progress.hpp"
#include "blobs/src/api/remote.hpp"
#include "blobs/src/format/collection.hpp"
#include "blobs/src/hashseq.hpp"
#include "blobs/src/net_protocol.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"
#include "tests/support/transfer_test.hpp"
#include "transfer/src/lib/events.hpp"
#include "transfer/src/lib/receive.hpp"
#include "transfer/src/lib/share.hpp"

namespace kivo::transfer::test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::string random_text(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

inline void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `root`, by relative path, with its content.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file()) out[it->path().lexically_relative(root).string()] = read_file(it->path());
  return out;
}

// The events of one transfer, from whichever thread the library calls the callback on.
class Events {
public:
  // Called (outside the lock) for every event, on the library's thread.
  std::function<void(const Event&)> on_event;

  EventCallback callback() {
    return [this](Event e) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
      }
      if (on_event) on_event(e);
    };
  }
  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  template <class E> std::vector<E> of() const {
    std::vector<E> out;
    for (const Event& e : all())
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    return out;
  }

private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A stop signal that the test fires: the receiving end of a one-shot channel.
class StopButton {
public:
  StopButton() {
    auto [tx, rx] = oneshot::channel<std::monostate>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  StopSignal signal() { return wait(std::move(*rx_)); }
  // Any thread; once.
  void press() {
    std::lock_guard lock(mutex_);
    if (tx_) static_cast<void>(tx_->send(std::monostate()));
    tx_.reset();
  }

private:
  static asio::awaitable<void> wait(oneshot::Receiver<std::monostate> rx) {
    auto got = co_await rx.recv();
    static_cast<void>(got);
  }
  std::mutex mutex_;
  std::optional<oneshot::Sender<std::monostate>> tx_;
  std::optional<oneshot::Receiver<std::monostate>> rx_;
};

// A running share made by the library's `send`.
struct Sharing {
  blobs::BlobTicket ticket;
  uint64_t bytes = 0;
  std::shared_ptr<StopButton> stop;
  JoinHandle<Outcome<void>> task;
};

class ReceiveTest : public kivo::test::TransferTest {
protected:
  ReceiveTest() { sign_in("receiver@example.com"); }
  ~ReceiveTest() override { loop_.stop(); }

  // Runs `task` as a task of the test's runtime and returns its result.
  template <class T> T run(asio::awaitable<T> task, std::chrono::seconds limit = 240s) {
    auto in_task = [](Executor ex, asio::awaitable<T> t) -> asio::awaitable<T> {
      auto handle = kivo::spawn(ex, std::move(t));
      auto joined = co_await handle.join();
      if (!joined) throw std::runtime_error(joined.error().message());
      co_return std::move(*joined);
    };
    return loop_.run(in_task(loop_.executor(), std::move(task)), limit);
  }

  // Shares `paths` with the library's `send` (signed in as this computer's account) and waits
  // until it is ready.
  Sharing share(std::vector<fs::path> paths, std::vector<std::string> to = {}) {
    auto ready = std::make_shared<std::promise<event::Ready>>();
    auto once = std::make_shared<std::once_flag>();
    EventCallback callback = [ready, once](Event e) {
      if (auto* r = std::get_if<event::Ready>(&e)) std::call_once(*once, [&] { ready->set_value(*r); });
    };
    auto stop = std::make_shared<StopButton>();
    auto task = kivo::spawn(loop_.executor(), send(std::move(paths), std::nullopt, std::move(to), callback, stop->signal()));
    auto got = ready->get_future();
    if (got.wait_for(120s) != std::future_status::ready) {
      ADD_FAILURE() << "the share did not become ready";
      std::abort();
    }
    event::Ready r = got.get();
    return Sharing{r.ticket, r.bytes, stop, std::move(task)};
  }

  // Stops a share and waits for its end.
  void stop_share(Sharing& s) {
    s.stop->press();
    auto joining = [](JoinHandle<Outcome<void>> t) -> asio::awaitable<Outcome<void>> {
      auto r = co_await t.join();
      if (!r) co_return fail("share task: " + r.error().message());
      co_return std::move(*r);
    };
    auto ended = loop_.run(joining(std::move(s.task)), 60s);
    EXPECT_TRUE(ended) << ended.error().report();
  }

  struct Receipt {
    Outcome<fs::path> saved;
    std::vector<Event> events;
  };

  // Receives `ticket` into `dest` with the library's `receive`.
  Outcome<fs::path> receive_into(const blobs::BlobTicket& ticket, const fs::path& dest, Events& events,
                                 StopButton& stop, bool relay = false, Notify retry_now = Notify()) {
    auto cell = std::make_shared<std::atomic<bool>>(relay);
    return run(receive(ticket, dest, cell, retry_now, events.callback(), stop.signal()));
  }
  Outcome<fs::path> receive_into(const blobs::BlobTicket& ticket, const fs::path& dest, Events& events) {
    StopButton stop;
    return receive_into(ticket, dest, events, stop);
  }

  fs::path hidden(const fs::path& dest, const blobs::BlobTicket& ticket) const {
    return dest / (".kivo-" + ticket.hash().to_hex());
  }

  // What a store folder holds of the ticket's content, in bytes (opened and closed again).
  uint64_t held_bytes(const fs::path& store_dir, const blobs::BlobTicket& ticket) {
    auto asking = [](fs::path dir, blobs::HashAndFormat content) -> asio::awaitable<uint64_t> {
      auto loading = blobs::store::fs::FsStore::load(dir);
      auto loaded = co_await std::move(loading);
      if (!loaded) throw std::runtime_error(loaded.error().report());
      std::optional<blobs::store::fs::FsStore> store(std::move(*loaded));
      auto querying = store->remote().local(content);
      auto info = co_await std::move(querying);
      if (!info) throw std::runtime_error(info.error().report());
      uint64_t bytes = info->local_bytes();
      auto shutting = store->shutdown();
      static_cast<void>(co_await std::move(shutting));
      std::shared_future<void> stopped = store->stopped();
      store.reset();
      stopped.wait();
      co_return bytes;
    };
    return run(asking(store_dir, ticket.hash_and_format()));
  }

  // Registers a share of `size` bytes for `root` under another account, as a sender would.
  void count_share(const blobs::Hash& root, uint64_t size) {
    const std::string sender = account_token("standin@example.com");
    auto answer = call("/api/shares", sender, Json{{"hash", root.to_hex()}, {"size", size}});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  }

  kivo::test::AsyncLoop loop_{4};
  kivo::test::TempDir files_{"kivo-files"};
  kivo::test::TempDir dests_{"kivo-dests"};
};

// A sender that is not the library's share: a real store served over real QUIC on loopback, whose
// collections the test builds directly, and which may close every connection the way the
// sender's guard refuses a receiver.
class StandInSender {
public:
  // Reachable on loopback directly, or, with `relay_url`, only through that relay.
  explicit StandInSender(kivo::test::AsyncLoop& loop, std::optional<std::string> relay_url = std::nullopt)
      : loop_(loop) {
    auto loaded = loop_.run(blobs::store::fs::FsStore::load(dir_ / "store"));
    if (!loaded) throw std::runtime_error(loaded.error().report());
    store_.emplace(std::move(*loaded));
    net::EndpointOptions options;
    if (relay_url) {
      options.relay_urls = {*relay_url};
      options.relay_token = kivo::test::LocalRelay::token;
      options.relay_only = true;
    }
    endpoint_.emplace(kivo::test::bind_loopback(loop_.executor(), {std::string(blobs::kAlpn)}, std::move(options)));
    if (relay_url) {
      auto online = [](net::Endpoint ep) -> asio::awaitable<bool> {
        auto waiting = ep.online();
        auto r = co_await timeout(std::chrono::seconds(60), std::move(waiting));
        co_return r.has_value();
      };
      if (!loop_.run(online(*endpoint_))) throw std::runtime_error("the stand-in sender did not reach the relay");
      via_relay_ = true;
    }
    blobs_ = blobs::BlobsProtocol::create(*store_);
    serving_ = kivo::spawn(loop_.executor(), serve(*endpoint_, blobs_, refusal_));
  }

  // Stops answering: closes the endpoint, dropping every connection. Any thread, also inside a
  // callback of the library; does not wait.
  void halt() {
    auto closing = [](net::Endpoint ep) -> asio::awaitable<void> { co_await ep.close(); };
    kivo::spawn(loop_.executor(), closing(*endpoint_));
  }
  ~StandInSender() {
    auto closing = [](net::Endpoint ep) -> asio::awaitable<void> { co_await ep.close(); };
    loop_.run(closing(*endpoint_));
    serving_.abort();
    auto joining = [](JoinHandle<void> t) -> asio::awaitable<void> {
      auto j = co_await t.join();
      static_cast<void>(j);
    };
    loop_.run(joining(std::move(serving_)));
    tags_.clear();
    blobs_.reset();
    std::shared_future<void> stopped = store_->stopped();
    store_.reset();
    endpoint_.reset();
    stopped.wait();
  }

  // Every later connection is closed at once with this code and reason.
  void refuse_with(uint64_t code, std::string reason) {
    std::lock_guard lock(refusal_->mutex);
    refusal_->close = std::pair(code, std::move(reason));
  }

  // Stores `entries` as a collection and returns its ticket.
  blobs::BlobTicket collection(const std::vector<std::pair<std::string, std::string>>& entries) {
    blobs::format::Collection c;
    for (const auto& [name, data] : entries) c.push(name, add(data));
    auto storing = c.store(*store_);
    auto tag = loop_.run(std::move(storing));
    if (!tag) throw std::runtime_error(tag.error().report());
    blobs::Hash root = tag->hash();
    tags_.push_back(std::move(*tag));
    return ticket(root);
  }
  // Stores a collection whose names blob is `meta` as given, over `files`.
  blobs::BlobTicket raw_collection(const std::string& meta, const std::vector<std::string>& files) {
    std::vector<blobs::Hash> hashes{add(meta)};
    for (const auto& f : files) hashes.push_back(add(f));
    Bytes root = blobs::HashSeq::from_iter(hashes).bytes();
    return ticket(add(std::string(root.begin(), root.end()), blobs::BlobFormat::HashSeq));
  }

private:
  struct Refusal {
    std::mutex mutex;
    std::optional<std::pair<uint64_t, std::string>> close;
  };

  blobs::BlobTicket ticket(const blobs::Hash& root) const {
    net::EndpointAddr addr = via_relay_ ? endpoint_->addr() : kivo::test::loopback_addr(*endpoint_);
    return blobs::BlobTicket(addr, root, blobs::BlobFormat::HashSeq);
  }

  blobs::Hash add(const std::string& data, blobs::BlobFormat format = blobs::BlobFormat::Raw) {
    blobs::api::proto::ImportBytesRequest request{Bytes::copy_from(data), format, blobs::Scope{}};
    auto adding = store_->blobs().add_bytes_impl(std::move(request)).temp_tag();
    auto tag = loop_.run(std::move(adding));
    if (!tag) throw std::runtime_error(tag.error().report());
    blobs::Hash hash = tag->hash();
    tags_.push_back(std::move(*tag));
    return hash;
  }

  static asio::awaitable<void> serve_one(net::Incoming incoming, std::shared_ptr<blobs::BlobsProtocol> blobs,
                                         std::shared_ptr<Refusal> refusal) {
    auto shaking = incoming.handshake();
    auto connection = co_await std::move(shaking);
    if (!connection) co_return;
    std::optional<std::pair<uint64_t, std::string>> close;
    {
      std::lock_guard lock(refusal->mutex);
      close = refusal->close;
    }
    if (close) {
      connection->close(close->first, close->second);
      co_return;
    }
    auto serving = blobs->accept(*connection);
    static_cast<void>(co_await std::move(serving));
  }

  static asio::awaitable<void> serve(net::Endpoint endpoint, std::shared_ptr<blobs::BlobsProtocol> blobs,
                                     std::shared_ptr<Refusal> refusal) {
    TaskSet<void> connections(co_await asio::this_coro::executor);
    for (;;) {
      auto accepting = endpoint.accept();
      std::optional<net::Incoming> incoming = co_await std::move(accepting);
      if (!incoming) break;
      connections.spawn(serve_one(std::move(*incoming), blobs, refusal));
    }
  }

  kivo::test::AsyncLoop& loop_;
  kivo::test::TempDir dir_{"kivo-standin"};
  std::optional<blobs::store::fs::FsStore> store_;
  std::optional<net::Endpoint> endpoint_;
  std::shared_ptr<blobs::BlobsProtocol> blobs_;
  std::shared_ptr<Refusal> refusal_ = std::make_shared<Refusal>();
  bool via_relay_ = false;
  std::vector<blobs::TempTag> tags_;
  JoinHandle<void> serving_;
};

}  // namespace kivo::transfer::test
