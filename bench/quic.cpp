// kivo-bench quic --bytes N [--relay]: two endpoints in this process on loopback, each on its own
// thread, move N bytes over one stream. Prints throughput and CPU time per GiB on each side.
// With --relay both endpoints are relay-only and every packet goes through a kivo-relay process
// started for the run (no rate limits), and the relay's own CPU time per GiB is printed too.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench.hpp"
#include "bench/sizes.hpp"
#include "bench/local_relay.hpp"
#include "net/endpoint.hpp"

#include <spdlog/spdlog.h>

namespace kivo::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

const std::string kAlpn = "kivo/bench/1";

// One io_context run by one thread, with that thread's CPU clock.
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  clockid_t cpu_clock() {
    clockid_t id{};
    pthread_getcpuclockid(thread.native_handle(), &id);
    return id;
  }
  double cpu_seconds() {
    timespec ts{};
    clock_gettime(cpu_clock(), &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  ~Worker() {
    work.reset();
    io.stop();
    thread.join();
  }
};

asio::awaitable<uint64_t> receive(net::Endpoint server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return 0;
  auto conn = co_await incoming->handshake();
  if (!conn) co_return 0;
  auto bi = co_await conn->accept_bi();
  if (!bi) co_return 0;
  uint64_t total = 0;
  std::vector<uint8_t> buffer(1 << 20);
  for (;;) {
    auto n = co_await bi->recv.read(buffer);
    if (!n || *n == 0) break;
    total += *n;
  }
  conn->close(0, "done");
  co_return total;
}

asio::awaitable<bool> send(net::Endpoint client, net::EndpointAddr to, uint64_t bytes, std::shared_ptr<std::atomic<bool>> started) {
  auto conn = co_await client.connect(to, kAlpn);
  if (!conn) {
    std::fprintf(stderr, "connect failed: %s\n", conn.error().report().c_str());
    co_return false;
  }
  auto bi = co_await conn->open_bi();
  if (!bi) co_return false;
  std::vector<uint8_t> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  Bytes data(std::move(block));
  started->store(true);
  uint64_t left = bytes;
  while (left > 0) {
    Bytes piece = data.slice(0, std::min<uint64_t>(left, data.size()));
    if (!co_await bi->send.write(piece)) co_return false;
    left -= piece.size();
  }
  if (!co_await bi->send.finish()) co_return false;
  // Wait for the receiver's close, which comes after it has read everything.
  co_await conn->closed();
  co_return true;
}

int run(const std::vector<std::string>& args) {
  uint64_t bytes = 1ull << 30;
  bool through_relay = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--bytes" && i + 1 < args.size()) {
      auto v = parse_size(args[++i]);
      if (!v || *v == 0) {
        std::fprintf(stderr, "--bytes needs a positive number (suffixes K, M, G allowed)\n");
        return 2;
      }
      bytes = *v;
    } else if (args[i] == "--relay") {
      through_relay = true;
    } else if (args[i] == "--verbose") {
      // The QUIC layer's log, at debug level, on standard error.
      if (auto logger = spdlog::get("kivo::net")) logger->set_level(std::getenv("KIVO_BENCH_TRACE") ? spdlog::level::trace : spdlog::level::debug);
    } else {
      std::fprintf(stderr, "usage: kivo-bench quic [--bytes N] [--relay] [--verbose]\n");
      return 2;
    }
  }

  LocalRelay relay;
  if (through_relay && !relay.start()) return 1;
  Worker server_thread, client_thread;
  net::EndpointOptions server_options;
  server_options.alpns = {kAlpn};
  server_options.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
  net::EndpointOptions client_options;
  client_options.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
  if (through_relay) {
    for (auto* o : {&server_options, &client_options}) {
      o->relay_urls = {relay.url};
      o->relay_only = true;
    }
  }
  auto server = net::Endpoint::bind(server_thread.io.get_executor(), server_options);
  auto client = net::Endpoint::bind(client_thread.io.get_executor(), client_options);
  if (!server || !client) {
    std::fprintf(stderr, "cannot bind the endpoints\n");
    return 1;
  }
  net::EndpointAddr to(server->id());
  if (through_relay) {
    asio::co_spawn(server_thread.io, server->online(), asio::use_future).wait();
    asio::co_spawn(client_thread.io, client->online(), asio::use_future).wait();
    to = server->addr();
  } else {
    auto local = server->local_addrs();
    to.direct_addresses = {local.begin(), local.end()};
  }

  auto received = asio::co_spawn(server_thread.io, receive(*server), asio::use_future);
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto sent = asio::co_spawn(client_thread.io, send(*client, to, bytes, started), asio::use_future);
  while (!started->load()) {
    if (sent.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) break;
  }
  double server_cpu0 = server_thread.cpu_seconds(), client_cpu0 = client_thread.cpu_seconds();
  double relay_cpu0 = relay.cpu_seconds();
  auto t0 = Clock::now();
  uint64_t got = 0;
  // The receiver finishes when it has read the last byte.
  auto deadline = t0 + std::chrono::minutes(10);
  while (received.wait_for(std::chrono::microseconds(200)) != std::future_status::ready) {
    if (sent.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready && !started->load()) break;
    if (Clock::now() > deadline) break;
  }
  auto t1 = Clock::now();
  double server_cpu1 = server_thread.cpu_seconds(), client_cpu1 = client_thread.cpu_seconds();
  double relay_cpu1 = relay.cpu_seconds();
  bool ok = sent.wait_for(std::chrono::seconds(30)) == std::future_status::ready && sent.get();
  if (received.wait_for(std::chrono::seconds(30)) == std::future_status::ready) got = received.get();
  asio::co_spawn(client_thread.io, client->close(), asio::use_future).wait();
  asio::co_spawn(server_thread.io, server->close(), asio::use_future).wait();
  if (!ok || got != bytes) {
    std::fprintf(stderr, "transfer failed: %llu of %llu bytes arrived\n", static_cast<unsigned long long>(got),
                 static_cast<unsigned long long>(bytes));
    return 1;
  }
  double seconds = std::chrono::duration<double>(t1 - t0).count();
  double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  // The relay's figure is per GiB of stream data it carried, like the endpoints' (its clock
  // ticks are 10 ms, fine for runs of a second or more).
  std::string relay_figure;
  if (through_relay && relay_cpu0 >= 0 && relay_cpu1 >= 0) relay_figure = fmt::format(", relay {:.2f}", (relay_cpu1 - relay_cpu0) / gib);
  std::printf("quic%s: %llu bytes in %.3f s: %.0f MB/s; CPU s/GiB: sender %.2f, receiver %.2f%s\n",
              through_relay ? " through the relay" : "", static_cast<unsigned long long>(bytes), seconds, static_cast<double>(bytes) / 1e6 / seconds,
              (client_cpu1 - client_cpu0) / gib, (server_cpu1 - server_cpu0) / gib, relay_figure.c_str());
  return 0;
}

Register quic_command("quic",
                      "move --bytes N (default 1 GiB) over one QUIC stream between two loopback endpoints; "
                      "--relay: through a local kivo-relay",
                      run);

}  // namespace
}  // namespace kivo::bench
