/*
 * Holds packets in a kernel queue and releases them after a delay, by talking nfnetlink over one
 * socket. The constructor opens that socket inside the namespace, configures the queue with
 * acknowledged requests, and only then starts the thread, so configuration and packet loop never
 * read the socket at the same time. The thread notes each packet's id and release time, sleeps
 * until the oldest is due or something arrives, and answers with batch verdicts. Other threads
 * reach it through the atomic delay and the eventfd alone.
 */
#include "tests/support/netns/packet_delayer.hpp"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <optional>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/netns/namespace_thread.hpp"

namespace kivo::test::netns {
namespace {

using Clock = std::chrono::steady_clock;

// Held packets the kernel keeps for us; past it, new packets are dropped as a full router
// buffer would. 16384 packets cover 50 ms at about 3 Gbit/s of full-size packets.
constexpr std::uint32_t kQueueLength = 16384;
// 8 MiB (8 * 1048576 bytes).
constexpr int kReceiveBuffer = 8 << 20;

// Builds one nfnetlink message for the queue subsystem.
class Message {
public:
  // Lays out the netlink header followed by the nfnetlink header; resize zero-fills the rest. The
  // queue number travels in res_id in network byte order, and the message length stays open until
  // data() is called.
  Message(std::uint8_t type, std::uint16_t flags, std::uint16_t queue, std::uint32_t sequence) {
    bytes_.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
    auto* header = reinterpret_cast<nlmsghdr*>(bytes_.data());
    header->nlmsg_type = static_cast<std::uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
    header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    header->nlmsg_seq = sequence;
    auto* generic = reinterpret_cast<nfgenmsg*>(bytes_.data() + NLMSG_HDRLEN);
    generic->nfgen_family = AF_UNSPEC;
    generic->version = NFNETLINK_V0;
    generic->res_id = htons(queue);
  }

  // Appends one attribute. nla_len leaves out the padding, while the buffer grows to the next
  // multiple of four: a 5-byte value gives nla_len 9 and takes up 12 bytes. The pointer is taken
  // after resize, which may move the buffer.
  template <class T>
  Message& attribute(std::uint16_t type, const T& value) {
    std::size_t at = bytes_.size();
    bytes_.resize(at + NLA_ALIGN(NLA_HDRLEN + sizeof(T)));
    auto* attr = reinterpret_cast<nlattr*>(bytes_.data() + at);
    attr->nla_type = type;
    attr->nla_len = static_cast<std::uint16_t>(NLA_HDRLEN + sizeof(T));
    std::memcpy(bytes_.data() + at + NLA_HDRLEN, &value, sizeof(T));
    return *this;
  }

  // Fills in the total length, so call it after the last attribute has been added.
  const char* data() {
    reinterpret_cast<nlmsghdr*>(bytes_.data())->nlmsg_len = static_cast<std::uint32_t>(bytes_.size());
    return bytes_.data();
  }
  std::size_t size() const { return bytes_.size(); }

private:
  std::vector<char> bytes_;
};

// The packet id of a queued-packet message, if it is one.
std::optional<std::uint32_t> packet_id(const nlmsghdr* header) {
  if (header->nlmsg_type != ((NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET)) return std::nullopt;
  const char* at = reinterpret_cast<const char*>(NLMSG_DATA(header)) + NLMSG_ALIGN(sizeof(nfgenmsg));
  const char* end = reinterpret_cast<const char*>(header) + header->nlmsg_len;
  while (at + NLA_HDRLEN <= end) {
    const auto* attr = reinterpret_cast<const nlattr*>(at);
    // A length below the header size would stop the walk from advancing (zero would loop forever),
    // and one past the end would read outside the message.
    if (attr->nla_len < NLA_HDRLEN || at + attr->nla_len > end) break;
    if ((attr->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR &&
        attr->nla_len >= NLA_HDRLEN + sizeof(nfqnl_msg_packet_hdr)) {
      nfqnl_msg_packet_hdr packet;
      std::memcpy(&packet, at + NLA_HDRLEN, sizeof packet);
      return ntohl(packet.packet_id);
    }
    at += NLA_ALIGN(attr->nla_len);
  }
  return std::nullopt;
}

}  // namespace

PacketDelayer::PacketDelayer(const std::string& netns, std::uint16_t queue, std::chrono::milliseconds delay)
    : queue_(queue), delay_ms_(delay.count()) {
  // A socket belongs to the namespace it was created in, so it keeps working there after the
  // helper thread has ended.
  socket_ = run_in_namespace(netns, [] { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER); });
  if (socket_ < 0) throw std::runtime_error(std::string("netlink socket: ") + std::strerror(errno));
  try {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error(std::string("netlink bind: ") + std::strerror(errno));
    // A bulk transfer queues thousands of packet notices before the thread reads them.
    if (::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
      ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);

    nfqnl_msg_config_cmd bind_queue{};
    bind_queue.command = NFQNL_CFG_CMD_BIND;
    // Each request gets its own sequence number, by which request() recognises the matching
    // acknowledgement.
    Message bind(NFQNL_MSG_CONFIG, NLM_F_ACK, queue_, ++sequence_);
    bind.attribute(NFQA_CFG_CMD, bind_queue);
    request(bind.data(), bind.size());

    // Only the packet id is needed for a verdict, so no payload is copied out.
    nfqnl_msg_config_params params{};
    params.copy_range = htonl(0);
    params.copy_mode = NFQNL_COPY_META;
    Message configure(NFQNL_MSG_CONFIG, NLM_F_ACK, queue_, ++sequence_);
    configure.attribute(NFQA_CFG_PARAMS, params).attribute(NFQA_CFG_QUEUE_MAXLEN, htonl(kQueueLength));
    request(configure.data(), configure.size());

    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
  } catch (...) {
    ::close(socket_);
    throw;
  }
  // Started last: once the thread exists, it is the sole reader of the socket.
  thread_ = std::thread([this] { run(); });
}

PacketDelayer::~PacketDelayer() {
  std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  // The join comes before the closes, since the thread still uses both descriptors to send its
  // final verdict.
  thread_.join();
  ::close(wake_);
  ::close(socket_);  // unbinds the queue
}

void PacketDelayer::set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

// Sends a configuration message and waits for the kernel's acknowledgement.
void PacketDelayer::request(const void* message, std::size_t size) {
  std::uint32_t sequence = reinterpret_cast<const nlmsghdr*>(message)->nlmsg_seq;
  if (::send(socket_, message, size, 0) < 0)
    throw std::runtime_error(std::string("nfqueue configure: ") + std::strerror(errno));
  std::vector<char> buffer(8192);
  for (;;) {
    ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("nfqueue configure: ") + std::strerror(errno));
    int remaining = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining); h = NLMSG_NEXT(h, remaining)) {
      if (h->nlmsg_type != NLMSG_ERROR || h->nlmsg_seq != sequence) continue;
      // The kernel acknowledges with an error message whose code is 0, and reports refusal as a
      // negative errno: -1 becomes 1, EPERM.
      int error = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
      if (error != 0)
        throw std::runtime_error("nfqueue " + std::to_string(queue_) + " configure: " + std::strerror(error));
      return;
    }
  }
}

// `held` stays sorted by release time, because no entry is released earlier than the one before
// it. So the front alone decides how long to sleep, and an empty queue means sleeping without a
// limit.
void PacketDelayer::run() {
  struct Held {
    std::uint32_t id;
    Clock::time_point release;
  };
  std::deque<Held> held;
  Clock::time_point last_release{};
  std::vector<char> buffer(65536);

  // One verdict lets every packet up to `id` through: they left in arrival order.
  auto accept_through = [&](std::uint32_t id) {
    nfqnl_msg_verdict_hdr verdict{htonl(NF_ACCEPT), htonl(id)};
    Message message(NFQNL_MSG_VERDICT_BATCH, 0, queue_, 0);
    message.attribute(NFQA_VERDICT_HDR, verdict);
    (void)::send(socket_, message.data(), message.size(), 0);
  };

  for (;;) {
    timespec wait{};
    timespec* timeout = nullptr;
    if (!held.empty()) {
      // An overdue packet gives zero rather than a negative timeout, which ppoll would refuse.
      auto left = std::max(held.front().release - Clock::now(), Clock::duration::zero());
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
      wait.tv_sec = seconds.count();
      // The part below a second: 1.25 s left becomes tv_sec 1 and tv_nsec 250000000.
      wait.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count();
      timeout = &wait;
    }
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) break;

    if (fds[0].revents & POLLIN) {
      for (;;) {
        // Reads until the socket is empty, without blocking, so that one wake-up takes in the
        // whole backlog.
        ssize_t n = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        // ENOBUFS: the kernel dropped notices (and their packets) while we were behind; go on.
        if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
        if (n <= 0) break;
        auto now = Clock::now();
        auto delay = std::chrono::milliseconds(delay_ms_.load());
        int remaining = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
          if (auto id = packet_id(h)) {
            // Keeps arrival order when the delay shrinks: after a packet due at 50 ms, one
            // arriving at 20 ms with a 10 ms delay would be due at 30 ms, but is held until 50 ms.
            last_release = std::max(now + delay, last_release);
            held.push_back({*id, last_release});
          }
        }
      }
    }

    // Read afresh, as draining the socket may have taken time in which more packets fell due.
    auto now = Clock::now();
    std::optional<std::uint32_t> due;
    while (!held.empty() && held.front().release <= now) {
      // Only the last due id is kept: if ids 4, 5 and 6 are due, one verdict for 6 covers all
      // three.
      due = held.front().id;
      held.pop_front();
    }
    if (due) accept_through(*due);
  }
  // On leaving the loop, the newest id releases everything still held, whatever its release time.
  if (!held.empty()) accept_through(held.back().id);
}

}  // namespace kivo::test::netns
