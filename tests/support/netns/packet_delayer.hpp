#pragma once
// Delays the packets of one NFQUEUE queue by a settable time, in arrival order. It stands in for
// netem, which the kernels here lack (and nft's own queue statement with it): iptables-nft sends a
// link's packets to the queue, and this class holds each one for the delay before letting it
// through. It speaks nfnetlink directly, so it needs no library beyond the kernel headers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace kivo::test::netns {

class PacketDelayer {
public:
  // Binds queue `queue` of network namespace `netns` (a name under /run/netns). Throws
  // std::runtime_error when the kernel refuses, for instance when the queue is bound already.
  PacketDelayer(const std::string& netns, std::uint16_t queue, std::chrono::milliseconds delay);
  // Lets every held packet through at once, then releases the queue.
  ~PacketDelayer();
  PacketDelayer(const PacketDelayer&) = delete;
  PacketDelayer& operator=(const PacketDelayer&) = delete;

  // Applies to packets that arrive afterwards; packets never overtake each other, so lowering
  // the delay holds new packets until the older ones are out. Any thread may call it.
  void set_delay(std::chrono::milliseconds delay);

private:
  void run();
  void request(const void* message, std::size_t size);

  std::uint16_t queue_;
  int socket_ = -1;  // netlink socket, opened inside the namespace
  int wake_ = -1;    // eventfd that tells the thread to stop
  std::uint32_t sequence_ = 0;
  std::atomic<std::int64_t> delay_ms_;
  std::thread thread_;
};

}  // namespace kivo::test::netns
