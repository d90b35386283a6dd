#pragma once
// One UDP socket of an endpoint, driven on the endpoint's strand. Asio has no batched datagram
// I/O, so this waits for readiness with Asio and then uses the system calls directly:
// recvmmsg with GRO on receive (one call returns many datagrams, some coalesced), sendmmsg with
// GSO on send (runs of equal-sized packets to one address go down as one buffer). Measured on
// loopback, plain sendmsg/recvmsg moved about a third of what batching does.
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/error.hpp"
#include "net/detail/common.hpp"

namespace kivo::net::detail {

struct Datagram {
  std::span<const uint8_t> data;
  asio::ip::udp::endpoint from;
};

class UdpSocket {
public:
  using OnDatagram = std::function<void(const Datagram&)>;
  using OnEvent = std::function<void()>;

  // Binds a non-blocking socket to `addr` (port 0 picks one) with large buffers and GRO.
  static io::Result<std::unique_ptr<UdpSocket>> bind(const Strand& strand, const asio::ip::udp::endpoint& addr);
  ~UdpSocket();

  asio::ip::udp::endpoint local_endpoint() const { return local_; }
  bool is_v6() const { return local_.address().is_v6(); }

  // Starts the receive loop. `on_datagram` sees every datagram (its bytes are valid only during
  // the call); `on_batch_end` runs after each batch, which is when the caller should write.
  void start(OnDatagram on_datagram, OnEvent on_batch_end, OnEvent on_writable);

  // Space for the next outgoing packet to `to`, at least `max_len` bytes, or nullptr while the
  // queue is full and the socket cannot take more (on_writable follows when it can).
  uint8_t* prepare(const asio::ip::udp::endpoint& to, size_t max_len);
  // The packet written at the pointer from `prepare` is `len` bytes long (0 abandons it).
  void commit(size_t len);
  // Queues a copy of a finished packet.
  bool send_copy(const asio::ip::udp::endpoint& to, std::span<const uint8_t> packet);
  // Hands everything queued to the kernel. What the kernel cannot take now stays queued.
  void flush();
  bool blocked() const { return blocked_; }
  bool has_queued() const { return used_ > sent_; }

  void close();

  // Sizes of the send queue: how many GSO batches and bytes per batch.
  static constexpr size_t kTxBatches = 32;
  static constexpr size_t kTxBatchBytes = 65000;  // under the 65507-byte limit of one IPv4 datagram
  static constexpr size_t kMaxSegments = 64;      // the kernel's GSO segment limit

private:
  UdpSocket(const Strand& strand) : socket_(strand) {}
  void wait_readable();
  void on_readable();
  void wait_writable();
  int send_batches();
  void send_one_by_one(size_t index);

  struct Batch {
    asio::ip::udp::endpoint to;
    size_t seg = 0;    // size of every segment but the last
    size_t len = 0;    // bytes in the batch
    size_t count = 0;  // packets in the batch
    bool closed = false;
  };

  asio::ip::udp::socket socket_;
  asio::ip::udp::endpoint local_;
  OnDatagram on_datagram_;
  OnEvent on_batch_end_;
  OnEvent on_writable_;
  bool closed_ = false;
  bool reading_ = false;
  bool gso_ = true;

  // Allocated when first needed and never zeroed: 2 MiB each.
  std::unique_ptr<uint8_t[]> rx_buf_;
  std::unique_ptr<uint8_t[]> tx_buf_;
  std::array<Batch, kTxBatches> batches_{};
  size_t used_ = 0;     // batches in use
  size_t sent_ = 0;     // batches already handed to the kernel
  uint8_t* pending_ = nullptr;  // where the packet from `prepare` is being written
  bool blocked_ = false;
  bool waiting_write_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kivo::net::detail
