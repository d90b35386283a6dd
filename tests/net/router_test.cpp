// The router: connections go to the handler of their ALPN; shutdown reaches every handler.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "net/router.hpp"
#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

namespace kivo::net {
namespace {

using test::AsyncLoop;

// Serves each connection by answering one stream with the handler's name, then waits for the
// connection to end. Records what it saw.
class NamedHandler final : public ConnectionHandler {
public:
  explicit NamedHandler(std::string name) : name_(std::move(name)) {}
  std::string debug() const override { return "NamedHandler(" + name_ + ")"; }

  asio::awaitable<Result<void>> accept(Connection conn) override {
    {
      // The lock's scope ends before the first co_await: a mutex held across a suspension could
      // block the other coroutines and be released on a different thread.
      std::lock_guard lock(mutex_);
      peers_.push_back(conn.remote_id());
    }
    ++serving_;
    auto bi = co_await conn.accept_bi();
    // Without a stream there is nothing to answer, but the handler still waits for the connection
    // to end, so the counters stay right.
    if (bi) {
      (void)co_await bi->send.write(Bytes::copy_from(name_));
      (void)co_await bi->send.finish();
    }
    auto why = co_await conn.closed();
    --serving_;
    // Set after the connection has ended, so a test that sees it knows this task got past its
    // wait.
    ended_ = true;
    co_return Result<void>{};
  }

  asio::awaitable<void> shutdown() override {
    ++shutdowns_;
    co_return;
  }

  // Returns a copy taken under the lock, so the caller can look through it while handlers go on
  // adding.
  std::vector<EndpointId> peers() {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  std::atomic<int> serving_ = 0;
  std::atomic<int> shutdowns_ = 0;
  std::atomic<bool> ended_ = false;

private:
  std::string name_;
  std::mutex mutex_;
  std::vector<EndpointId> peers_;
};

// Asks by finishing the stream without writing. In QUIC, opening a stream sends nothing by itself,
// so it is the finish that makes the handler's accept_bi return. A failure gives an empty string,
// which matches no handler's name.
asio::awaitable<std::string> ask_name(Connection conn) {
  auto bi = co_await conn.open_bi();
  if (!bi) co_return "";
  (void)co_await bi->send.finish();
  auto name = co_await bi->recv.read_to_end(100);
  co_return name ? test::text(*name) : "";
}

TEST(Router, HandsEachConnectionToTheHandlerOfItsAlpn) {
  AsyncLoop loop;
  // The third ALPN is offered by the endpoint but left out of the router below, so a refusal comes
  // from the router and not from the ALPN negotiation.
  auto server = test::bind_loopback(loop.executor(), {"kivo/a/1", "kivo/b/1", "kivo/unrouted/1"});
  auto client = test::bind_loopback(loop.executor());
  auto a = std::make_shared<NamedHandler>("a");
  auto b = std::make_shared<NamedHandler>("b");
  auto router = Router::builder(server).accept("kivo/a/1", a).accept("kivo/b/1", b).spawn();

  auto [name_a, name_b, unrouted] = loop.run([&]() -> asio::awaitable<std::tuple<std::string, std::string, bool>> {
    auto ca = co_await client.connect(test::loopback_addr(server), "kivo/a/1");
    auto cb = co_await client.connect(test::loopback_addr(server), "kivo/b/1");
    EXPECT_TRUE(ca && cb);
    if (!ca || !cb) co_return std::tuple<std::string, std::string, bool>{};
    auto na = co_await ask_name(*ca);
    auto nb = co_await ask_name(*cb);
    // The endpoint speaks this ALPN but no handler takes it: the router turns it away.
    auto cu = co_await client.connect(test::loopback_addr(server), "kivo/unrouted/1");
    // The refusal may show in two ways: the connect itself fails, or it succeeds and the
    // connection is closed before a stream arrives.
    bool refused = !cu || !(co_await cu->accept_bi());
    co_return std::tuple{na, nb, refused};
  }());
  EXPECT_EQ(name_a, "a");
  EXPECT_EQ(name_b, "b");
  EXPECT_TRUE(unrouted);
  // One peer in each handler shows that the other ALPN's connection did not reach it too.
  ASSERT_EQ(a->peers().size(), 1u);
  EXPECT_EQ(a->peers()[0], client.id());
  EXPECT_EQ(b->peers().size(), 1u);
  loop.run(router.shutdown());
  loop.run(client.close());
}

TEST(Router, ShutdownReachesEveryHandlerOnceAndClosesTheEndpoint) {
  AsyncLoop loop;
  auto server = test::bind_loopback(loop.executor(), {"kivo/a/1", "kivo/b/1"});
  auto client = test::bind_loopback(loop.executor());
  auto a = std::make_shared<NamedHandler>("a");
  auto b = std::make_shared<NamedHandler>("b");
  // One handler under two ALPNs is still shut down once.
  auto router = Router::builder(server).accept("kivo/a/1", a).accept("kivo/b/1", b).accept("kivo/a/2", a).spawn();

  // The connection is handed out of the coroutine and kept open, so the shutdown below meets a
  // handler that is still serving.
  auto conn = loop.run([&]() -> asio::awaitable<Result<Connection, ConnectionError>> {
    auto c = co_await client.connect(test::loopback_addr(server), "kivo/a/1");
    if (c) EXPECT_EQ(co_await ask_name(*c), "a");
    co_return c;
  }());
  ASSERT_TRUE(conn);
  EXPECT_EQ(a->serving_, 1);

  // Two tasks shut down at once; both return when it is complete.
  loop.run([&]() -> asio::awaitable<void> {
    std::vector<asio::awaitable<void>> both;
    both.push_back(router.shutdown());
    both.push_back(router.shutdown());
    co_await test::run_all(std::move(both));
  }());
  EXPECT_TRUE(router.is_shutdown());
  // Two ALPNs and two concurrent shutdown calls could each have raised this count to 2.
  EXPECT_EQ(a->shutdowns_, 1);
  EXPECT_EQ(b->shutdowns_, 1);
  EXPECT_TRUE(server.is_closed());
  EXPECT_TRUE(a->ended_) << "the connection task outlived the shutdown";
  auto why = loop.run(conn->closed());
  // The client sees a deliberate close with an application code, not a timeout or a lost
  // connection.
  EXPECT_EQ(why.kind(), ConnectionError::Kind::ApplicationClosed) << why.message();
  loop.run(client.close());
}

}  // namespace
}  // namespace kivo::net
