// kivo-bench relay [count] [size]: datagrams per second and MB/s that one kivo-relay process
// forwards between two relay clients on loopback (one direction, then both at once). Starts the
// kivo-relay found next to kivo-bench, without rate limits.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "bench/bench.hpp"
#include "bench/local_relay.hpp"
#include "net/relay/relay_client.hpp"

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

std::unique_ptr<net::RelayClient> client(asio::io_context& io, const std::string& url) {
  net::RelaySecretKey secret;
  random_bytes(secret);
  net::RelayClientOptions o;
  o.url = url;
  o.id = net::relay_public_key(secret);
  o.sign = net::relay_signer_from_secret(secret);
  o.send_queue = 4096;
  o.receive_queue = 4096;
  auto made = net::RelayClient::create(io.get_executor(), o);
  if (!made) throw std::runtime_error(made.error().report());
  (*made)->start();
  return std::move(*made);
}

// Keeps `window` datagrams (and at most 512 KiB) in flight from `from` to `to` until `count` have
// arrived. The relay drops what does not fit its 1 MiB per-client queue, and this loop would
// then wait forever, so it stays below that.
awaitable<void> pump(net::RelayClient& from, net::RelayClient& to, size_t count, size_t size, size_t window) {
  window = std::clamp<size_t>(512 * 1024 / std::max<size_t>(size, 1), 1, window);
  std::vector<uint8_t> packet(size, 0x5a);
  size_t sent = 0, received = 0;
  while (received < count) {
    while (sent < count && sent < received + window) {
      if (!from.send(to.id(), packet)) throw std::runtime_error("send queue full");
      ++sent;
    }
    auto got = co_await to.receive();
    if (!got) throw std::runtime_error("receive failed");
    ++received;
  }
}

void report(const char* what, size_t datagrams, size_t size, std::chrono::steady_clock::duration took) {
  double seconds = std::chrono::duration<double>(took).count();
  std::printf("%-28s %8zu datagrams of %5zu B in %6.3f s: %9.0f datagrams/s, %8.1f MB/s\n", what, datagrams, size,
              seconds, datagrams / seconds, datagrams * size / seconds / 1e6);
}

int run(const std::vector<std::string>& args) {
  size_t count = args.size() > 0 ? std::stoul(args[0]) : 200'000;
  size_t size = args.size() > 1 ? std::stoul(args[1]) : 1200;
  LocalRelay relay;
  if (!relay.start()) return 1;
  asio::io_context io;
  int status = 0;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    try {
      auto a = client(io, relay.url);
      auto b = client(io, relay.url);
      co_await a->wait_until([](const net::RelayStatus& s) { return s.online; });
      co_await b->wait_until([](const net::RelayStatus& s) { return s.online; });
      co_await pump(*a, *b, 1000, size, 256);  // warm-up
      auto t0 = std::chrono::steady_clock::now();
      co_await pump(*a, *b, count, size, 512);
      report("one direction", count, size, std::chrono::steady_clock::now() - t0);

      t0 = std::chrono::steady_clock::now();
      using namespace asio::experimental::awaitable_operators;
      co_await (pump(*a, *b, count, size, 512) && pump(*b, *a, count, size, 512));
      report("both directions (sum)", 2 * count, size, std::chrono::steady_clock::now() - t0);

      for (size_t big : {size_t{16384}, net::relay_max_datagram_size}) {
        size_t n = std::max<size_t>(count * size / big, 1000);
        t0 = std::chrono::steady_clock::now();
        co_await pump(*a, *b, n, big, 64);
        report("one direction, large", n, big, std::chrono::steady_clock::now() - t0);
      }
    } catch (const std::exception& e) {
      std::cerr << "relay bench failed: " << e.what() << "\n";
      status = 1;
    }
  }, asio::detached);
  io.run();
  return status;
}

const Register registered("relay", "datagrams/s and MB/s through a local kivo-relay: relay [count] [size]", run);

}  // namespace
}  // namespace kivo::bench
