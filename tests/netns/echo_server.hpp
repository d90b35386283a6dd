#pragma once
// A UDP echo server on one node of a test network, and a ping that measures round trips to it.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/netns/udp_socket.hpp"
#include "tests/support/netns/test_network.hpp"

namespace kivo::test::netns {

class EchoServer {
public:
  EchoServer(TestNetwork& net, Node node)
      : socket_(net.run_in(node, [] { return UdpSocket::bound(); })),
        address_(TestNetwork::address(node)),
        port_(socket_.local_port()),
        thread_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (auto d = socket_.receive(std::chrono::milliseconds(20)))
              socket_.send_to(d->from_address, d->from_port, d->payload);
          }
        }) {}

  const std::string& address() const { return address_; }
  std::uint16_t port() const { return port_; }

private:
  UdpSocket socket_;
  std::string address_;
  std::uint16_t port_;
  std::jthread thread_;  // last: stops before the socket closes
};

// The round trip of one datagram to the echo server, or nothing when no answer comes in time.
// Each ping carries its own token, so a late answer to an earlier ping is not taken for it.
inline std::optional<std::chrono::steady_clock::duration> ping(const UdpSocket& socket, const EchoServer& echo,
                                                                std::chrono::milliseconds timeout) {
  static std::atomic<int> next{0};
  std::string token = "ping " + std::to_string(next++);
  auto start = std::chrono::steady_clock::now();
  auto deadline = start + timeout;
  socket.send_to(echo.address(), echo.port(), token);
  for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
    auto reply = socket.receive(left);
    if (reply && reply->payload == token) return std::chrono::steady_clock::now() - start;
  }
  return std::nullopt;
}

// The smallest of a few round trips: one late wake-up of a busy machine does not count.
inline std::optional<std::chrono::steady_clock::duration> min_ping(const UdpSocket& socket, const EchoServer& echo,
                                                                    int count = 5) {
  std::optional<std::chrono::steady_clock::duration> best;
  for (int i = 0; i < count; ++i) {
    auto rtt = ping(socket, echo, std::chrono::milliseconds(2000));
    if (rtt && (!best || *rtt < *best)) best = rtt;
  }
  return best;
}

}  // namespace kivo::test::netns
