/*
 * Sends one request and its echo over a real loopback connection, with both ends running on the
 * same loop. The server is a detached task that accepts while the client connects and writes. The
 * client's finish lets the server's read_to_end return, and the server's finish does the same for
 * the client's read. The client closes last, which releases the server from its wait.
 */
#include <gtest/gtest.h>

#include "tests/support/async_loop.hpp"
#include "tests/support/loopback_endpoints.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace kivo::net {
namespace {

using test::AsyncLoop;
using test::LoopbackPair;

std::string text(const Bytes& b) { return std::string(b.as_string_view()); }

TEST(RoundTrip, EchoOnOneStream) {
  AsyncLoop loop;
  LoopbackPair pair(loop.executor());
  auto result = loop.run([&]() -> asio::awaitable<std::string> {
    auto server_task = [&]() -> asio::awaitable<void> {
      auto conn = co_await pair.accept();
      EXPECT_TRUE(conn) << conn.error().report();
      if (!conn) co_return;
      auto bi = co_await conn->accept_bi();
      EXPECT_TRUE(bi);
      if (!bi) co_return;
      auto request = co_await bi->recv.read_to_end(1 << 20);
      EXPECT_TRUE(request);
      EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("echo: " + text(*request))));
      EXPECT_TRUE(co_await bi->send.finish());
      // Holds the server's handle until the client closes, so it is not dropped while the echo may
      // still be on its way.
      co_await conn->closed();
    };
    asio::co_spawn(co_await asio::this_coro::executor, server_task(), asio::detached);
    auto conn = co_await pair.connect();
    EXPECT_TRUE(conn) << conn.error().report();
    if (!conn) co_return "";
    EXPECT_EQ(conn->remote_id(), pair.server.id());
    auto bi = co_await conn->open_bi();
    EXPECT_TRUE(bi);
    EXPECT_TRUE(co_await bi->send.write(Bytes::copy_from("hello")));
    EXPECT_TRUE(co_await bi->send.finish());
    auto reply = co_await bi->recv.read_to_end(1 << 20);
    EXPECT_TRUE(reply) << reply.error().report();
    conn->close(0, "done");
    co_return reply ? text(*reply) : "";
  }());
  EXPECT_EQ(result, "echo: hello");
  loop.run(pair.close());
}

}  // namespace
}  // namespace kivo::net
