// Many streams and several connections on one endpoint at once.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

namespace kivo::net {
namespace {

using test::AsyncLoop;
using test::LoopbackPair;

// Answers every stream of `conn` with "echo: " and the request, each stream on its own task.
asio::awaitable<void> echo_stream(BiStream bi) {
  // The read completes only when the asker finishes its sending side, and it takes at most 1 << 20
  // = 1,048,576 bytes.
  auto request = co_await bi.recv.read_to_end(1 << 20);
  if (!request) co_return;
  auto reply = Bytes::copy_from("echo: " + test::text(*request));
  if (co_await bi.send.write(reply)) (void)co_await bi.send.finish();
}

// Takes the connection by value so the detached coroutine holds its own handle; the loop ends once
// accept_bi yields no stream.
asio::awaitable<void> echo_connection(Connection conn) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    // Spawning instead of awaiting keeps one slow stream from holding up the next accept.
    asio::co_spawn(ex, echo_stream(std::move(*bi)), asio::detached);
  }
}

// True only if the whole exchange worked: "question 7" must come back as "echo: question 7".
asio::awaitable<bool> ask(Connection conn, std::string question) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return false;
  if (!co_await bi->send.write(Bytes::copy_from(question))) co_return false;
  // Must come before the read: echo_stream replies only after reading to the end, so otherwise
  // both sides would wait for each other.
  if (!co_await bi->send.finish()) co_return false;
  auto reply = co_await bi->recv.read_to_end(1 << 20);
  co_return reply && test::text(*reply) == "echo: " + question;
}

TEST(Concurrency, ThreeTimesTheStreamLimitAtOnce) {
  AsyncLoop loop(4);
  LoopbackPair pair(loop.executor());
  auto ends = loop.run(pair.connected());
  asio::co_spawn(loop.executor(), echo_connection(ends.server), asio::detached);
  std::atomic<int> answered = 0;
  // More streams than the peer allows open at once (100): opening waits until some close.
  constexpr int kStreams = 300;
  loop.run([&]() -> asio::awaitable<void> {
    // Each coroutine reaches its captures through this closure, so the closure has to outlive
    // them; awaiting run_all in the same scope ensures that.
    auto one = [&](int i) -> asio::awaitable<void> {
      if (co_await ask(ends.client, "question " + std::to_string(i))) ++answered;
    };
    std::vector<asio::awaitable<void>> tasks;
    // An asio awaitable starts suspended, so this only collects the tasks; they run once run_all
    // awaits them.
    for (int i = 0; i < kStreams; ++i) tasks.push_back(one(i));
    co_await test::run_all(std::move(tasks));
  }());
  EXPECT_EQ(answered, kStreams);
  ends.client.close(0, "done");
  loop.run(pair.close());
}

TEST(Concurrency, SeveralConnectionsOnOneEndpoint) {
  AsyncLoop loop(4);
  auto server = test::bind_loopback(loop.executor(), {test::kTestAlpn});
  constexpr int kClients = 4, kStreamsEach = 25;
  std::vector<Endpoint> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(test::bind_loopback(loop.executor()));
  std::atomic<int> accepted = 0, answered = 0;
  auto acceptor = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kClients; ++i) {
      auto incoming = co_await server.accept();
      if (!incoming) co_return;
      auto conn = co_await incoming->handshake();
      // A failed handshake still uses up one of the four turns, leaving accepted short of
      // kClients.
      if (!conn) continue;
      ++accepted;
      asio::co_spawn(ex, echo_connection(std::move(*conn)), asio::detached);
    }
  };
  asio::co_spawn(loop.executor(), acceptor(), asio::detached);
  std::vector<uint64_t> ids;
  std::mutex ids_mutex;
  loop.run([&]() -> asio::awaitable<void> {
    auto client_task = [&](int c) -> asio::awaitable<void> {
      auto conn = co_await clients[c].connect(test::loopback_addr(server), test::kTestAlpn);
      EXPECT_TRUE(conn) << conn.error().report();
      if (!conn) co_return;
      {
        // The block releases the lock before the next co_await, since a suspended coroutine might
        // resume on another thread and a std::mutex must be unlocked by its owner.
        std::lock_guard lock(ids_mutex);
        ids.push_back(conn->stable_id());
      }
      std::vector<asio::awaitable<void>> streams;
      auto one = [&](int i) -> asio::awaitable<void> {
        if (co_await ask(*conn, "client " + std::to_string(c) + " question " + std::to_string(i))) ++answered;
      };
      for (int i = 0; i < kStreamsEach; ++i) streams.push_back(one(i));
      co_await test::run_all(std::move(streams));
      // Closes only after run_all, when all 25 of this client's streams have ended.
      conn->close(0, "done");
    };
    std::vector<asio::awaitable<void>> tasks;
    for (int c = 0; c < kClients; ++c) tasks.push_back(client_task(c));
    co_await test::run_all(std::move(tasks));
  }());
  // Replies come only from an echo_connection spawned after ++accepted, so a client that got its
  // answers has already been counted.
  EXPECT_EQ(accepted, kClients);
  EXPECT_EQ(answered, kClients * kStreamsEach);
  // std::unique drops only neighbouring duplicates, hence the sort: 7, 3, 7 becomes 3, 7, 7 and
  // unique then stops short of the end.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "connection ids must be unique";
  for (auto& c : clients) loop.run(c.close());
  loop.run(server.close());
}

}  // namespace
}  // namespace kivo::net
