/*
 * Receiving alternates between waiting and draining: a readable socket is read in batches,
 * coalesced buffers are cut back into datagrams for the callback, and the wait is armed again.
 * Sending fills slots of one buffer: prepare gives a pointer, commit gives the packet's length,
 * and flush passes slots sent_ up to used_ to the kernel. A full kernel buffer sets blocked_,
 * which holds flush back until the write wait clears it. Nothing here locks, so calls belong on
 * the strand, and a pointer from prepare needs its commit before the next prepare or flush.
 */
#include "net/detail/udp_socket.hpp"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include "net/detail/log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace kivo::net::detail {

namespace {

constexpr size_t kRxBatch = 32;             // datagrams per recvmmsg call
constexpr size_t kRxBufSize = 65536;        // one GRO-coalesced datagram at most
constexpr size_t kRxRounds = 16;            // recvmmsg calls before letting other work run
constexpr int kSocketBuffer = 8 << 20;      // bytes; large so bursts at 1 GB/s are not dropped

void set_buffer(int fd, int force_opt, int opt, int bytes) {
  // The FORCE variants ignore the system maximum but need privileges; fall back quietly.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof(bytes)) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof(bytes));
}

asio::ip::udp::endpoint from_sockaddr(const sockaddr_storage& ss) {
  asio::ip::udp::endpoint ep;
  if (ss.ss_family == AF_INET) {
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in));
  } else if (ss.ss_family == AF_INET6) {
    std::memcpy(ep.data(), &ss, sizeof(sockaddr_in6));
  }
  return ep;
}

}  // namespace

io::Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const Strand& strand, const asio::ip::udp::endpoint& addr) {
  std::unique_ptr<UdpSocket> s(new UdpSocket(strand));
  boost::system::error_code ec;
  s->socket_.open(addr.protocol(), ec);
  if (ec) return std::unexpected(io::Error::from_error_code(ec));
  int fd = s->socket_.native_handle();
  if (addr.address().is_v6()) {
    int one = 1;
    // This must precede the bind. It keeps the IPv6 socket off IPv4 traffic, so an IPv4 socket can
    // hold the same port beside it.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  s->socket_.bind(addr, ec);
  if (ec) return std::unexpected(io::Error::from_error_code(ec));
  s->socket_.non_blocking(true, ec);
  if (ec) return std::unexpected(io::Error::from_error_code(ec));
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, kSocketBuffer);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, kSocketBuffer);
  int one = 1;
  // The result is ignored because GRO is optional: without it no segment size arrives and
  // on_readable treats a buffer as one datagram.
  setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
  // Set the don't-fragment bit without trusting the kernel's path MTU cache: QUIC probes the
  // path MTU itself.
  if (addr.address().is_v6()) {
    int v = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v));
  } else {
    int v = IP_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
  }
  // Read back after the bind, since port 0 in addr has been replaced by the port the kernel
  // picked.
  s->local_ = s->socket_.local_endpoint(ec);
  if (ec) return std::unexpected(io::Error::from_error_code(ec));
  return s;
}

UdpSocket::~UdpSocket() { close(); }

// A second call does nothing, so the destructor may follow an explicit close. Closing cancels the
// waits, but their handlers still run later; *alive_ tells them to stop.
void UdpSocket::close() {
  if (closed_) return;
  closed_ = true;
  *alive_ = false;
  boost::system::error_code ec;
  socket_.close(ec);
}

void UdpSocket::start(OnDatagram on_datagram, OnEvent on_batch_end, OnEvent on_writable) {
  on_datagram_ = std::move(on_datagram);
  on_batch_end_ = std::move(on_batch_end);
  on_writable_ = std::move(on_writable);
  if (!rx_buf_) rx_buf_.reset(new uint8_t[kRxBatch * kRxBufSize]);
  wait_readable();
}

void UdpSocket::wait_readable() {
  if (closed_ || reading_) return;
  reading_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     [this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
                       // Checked before any member is touched, because a cancelled wait can
                       // complete after the object has been destroyed.
                       auto a = alive.lock();
                       if (!a || !*a) return;
                       // Cleared before on_readable, which arms the next wait itself; with the
                       // flag still set, wait_readable would return at once.
                       reading_ = false;
                       if (ec) return;
                       on_readable();
                     });
}

void UdpSocket::on_readable() {
  std::array<mmsghdr, kRxBatch> msgs{};
  std::array<iovec, kRxBatch> iovs{};
  std::array<sockaddr_storage, kRxBatch> addrs{};
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int)) * 2>, kRxBatch> ctrl{};
  std::weak_ptr<bool> alive = alive_;
  for (size_t round = 0; round < kRxRounds; ++round) {
    // The kernel overwrites the name length, control length and flags of the headers it fills, so
    // they are set up afresh for each round.
    for (size_t i = 0; i < kRxBatch; ++i) {
      iovs[i] = {rx_buf_.get() + i * kRxBufSize, kRxBufSize};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = ctrl[i].data();
      msgs[i].msg_hdr.msg_controllen = ctrl[i].size();
      msgs[i].msg_len = 0;
    }
    int n = recvmmsg(socket_.native_handle(), msgs.data(), kRxBatch, 0, nullptr);
    if (n <= 0) {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        log().debug("recvmmsg failed: {}", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n; ++i) {
      const auto& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;
      size_t len = msgs[i].msg_len;
      // Without a GRO message the whole buffer is one datagram. With len 3000 and a segment size
      // of 1200, the loop below delivers 1200, 1200 and 600 bytes; a zero-length datagram delivers
      // nothing.
      size_t seg = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof(v));
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
      auto from = from_sockaddr(addrs[i]);
      const uint8_t* base = rx_buf_.get() + i * kRxBufSize;
      for (size_t off = 0; off < len; off += seg) {
        on_datagram_(Datagram{{base + off, std::min(seg, len - off)}, from});
        if (alive.expired() || closed_) return;
      }
    }
    on_batch_end_();
    if (alive.expired() || closed_) return;
    // A short batch means the queue was drained, which saves a further call that would return
    // EAGAIN. Full ones go round again, up to 16 * 32 = 512 buffers.
    if (static_cast<size_t>(n) < kRxBatch) {
      wait_readable();
      return;
    }
  }
  // Either the socket is drained or we have read for a while: let timers and application work
  // run, then continue. Readiness is level-triggered, so waiting again is enough.
  wait_readable();
}

uint8_t* UdpSocket::prepare(const asio::ip::udp::endpoint& to, size_t max_len) {
  if (closed_ || max_len > kTxBatchBytes) return nullptr;
  if (!tx_buf_) tx_buf_.reset(new uint8_t[kTxBatches * kTxBatchBytes]);
  if (used_ > 0) {
    Batch& b = batches_[used_ - 1];
    // Room is judged by max_len, as the final length is not known yet. With 1200-byte packets a
    // batch takes 54 (64800 bytes); a 55th would need 66000 and opens a new batch, before
    // kMaxSegments matters.
    if (used_ > sent_ && gso_ && !b.closed && b.to == to && b.count < kMaxSegments &&
        b.len + max_len <= kTxBatchBytes) {
      pending_ = tx_buf_.get() + (used_ - 1) * kTxBatchBytes + b.len;
      return pending_;
    }
  }
  // Slots come free together, when flush has sent the last of them. If the socket blocks with 10
  // of 32 sent, there is still no room.
  if (used_ == kTxBatches) {
    flush();
    if (used_ == kTxBatches) return nullptr;
  }
  Batch& nb = batches_[used_];
  nb = Batch{to, 0, 0, 0, false};
  ++used_;
  pending_ = tx_buf_.get() + (used_ - 1) * kTxBatchBytes;
  return pending_;
}

void UdpSocket::commit(size_t len) {
  if (!pending_) return;
  size_t index = used_ - 1;
  Batch& b = batches_[index];
  uint8_t* at = pending_;
  pending_ = nullptr;
  if (len == 0) {
    if (b.count == 0) --used_;
    return;
  }
  // The first packet fixes the segment size. After 1200, another 1200 joins, then 700 joins and
  // closes the batch: len 3100, count 3.
  if (b.count == 0) {
    b.seg = len;
    b.len = len;
    b.count = 1;
    if (!gso_) b.closed = true;
    return;
  }
  if (len <= b.seg) {
    b.len += len;
    ++b.count;
    // A shorter segment must be the last of its batch.
    if (len < b.seg || b.count == kMaxSegments) b.closed = true;
    return;
  }
  // Longer than the batch's segments: it starts a batch of its own.
  b.closed = true;
  if (used_ == kTxBatches) {
    flush();
    if (used_ == kTxBatches) return;  // dropped; QUIC recovers it like any lost packet
  }
  Batch& nb = batches_[used_];
  uint8_t* dst = tx_buf_.get() + used_ * kTxBatchBytes;
  // flush moves the counters but leaves slots and bytes as they were, so at and b.to are still
  // readable here.
  std::memmove(dst, at, len);
  nb = Batch{b.to, len, len, 1, !gso_};
  ++used_;
}

bool UdpSocket::send_copy(const asio::ip::udp::endpoint& to, std::span<const uint8_t> packet) {
  uint8_t* p = prepare(to, packet.size());
  if (!p) return false;
  std::memcpy(p, packet.data(), packet.size());
  commit(packet.size());
  return true;
}

void UdpSocket::flush() {
  if (closed_ || blocked_) return;
  // send_batches returns 0 after an interruption or a skipped batch, so the loop carries on with
  // what is left; a blocked socket ends it early.
  while (sent_ < used_) {
    int rv = send_batches();
    if (rv < 0) break;
  }
  if (sent_ == used_) {
    used_ = 0;
    sent_ = 0;
  }
}

// Sends batches [sent_, used_) with one sendmmsg. Returns -1 when the socket would block.
int UdpSocket::send_batches() {
  std::array<mmsghdr, kTxBatches> msgs{};
  std::array<iovec, kTxBatches> iovs{};
  alignas(cmsghdr) std::array<std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))>, kTxBatches> ctrl{};
  size_t n = used_ - sent_;
  for (size_t k = 0; k < n; ++k) {
    size_t i = sent_ + k;
    Batch& b = batches_[i];
    iovs[k] = {tx_buf_.get() + i * kTxBatchBytes, b.len};
    msghdr& h = msgs[k].msg_hdr;
    h.msg_name = const_cast<void*>(static_cast<const void*>(b.to.data()));
    h.msg_namelen = static_cast<socklen_t>(b.to.size());
    h.msg_iov = &iovs[k];
    h.msg_iovlen = 1;
    if (b.count > 1) {
      h.msg_control = ctrl[k].data();
      h.msg_controllen = ctrl[k].size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(b.seg);
      std::memcpy(CMSG_DATA(c), &seg, sizeof(seg));
    }
  }
  // An error is reported only when the first batch of the call fails. If the third of five is
  // refused, this call returns 2 and the next one fails with sent_ on that batch, so errno below
  // belongs to batches_[sent_].
  int rv = sendmmsg(socket_.native_handle(), msgs.data(), static_cast<unsigned>(n), 0);
  if (rv > 0) {
    sent_ += static_cast<size_t>(rv);
    return rv;
  }
  int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    blocked_ = true;
    wait_writable();
    return -1;
  }
  if (err == EINTR) return 0;
  Batch& b = batches_[sent_];
  if (b.count > 1 && (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP)) {
    // The device or kernel cannot segment: send this batch's packets one by one from now on.
    log().debug("GSO unavailable ({}); sending packets one by one", std::strerror(err));
    // New packets now get a batch each. Batches already queued with several packets still ask for
    // segmentation and may come through here in turn.
    gso_ = false;
    send_one_by_one(sent_);
  } else {
    // Unreachable or refused addresses and the like: the batch is lost, as on the wire.
    log().trace("sendmmsg to {} failed: {}", b.to.address().to_string(), std::strerror(err));
  }
  // Step past the batch whether it was resent or lost, or flush would keep retrying it.
  ++sent_;
  return 0;
}

void UdpSocket::send_one_by_one(size_t index) {
  Batch& b = batches_[index];
  const uint8_t* base = tx_buf_.get() + index * kTxBatchBytes;
  for (size_t off = 0; off < b.len; off += b.seg) {
    size_t len = std::min(b.seg, b.len - off);
    ::sendto(socket_.native_handle(), base + off, len, 0, static_cast<const sockaddr*>(b.to.data()),
             static_cast<socklen_t>(b.to.size()));
  }
}

void UdpSocket::wait_writable() {
  if (closed_ || waiting_write_) return;
  waiting_write_ = true;
  socket_.async_wait(asio::ip::udp::socket::wait_write,
                     [this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
                       auto a = alive.lock();
                       if (!a || !*a) return;
                       waiting_write_ = false;
                       if (ec) return;
                       // Cleared before flush, which returns at once while it is set. If the
                       // socket fills up again, flush arms a new wait and on_writable_ is put off
                       // until that one.
                       blocked_ = false;
                       flush();
                       if (!blocked_ && on_writable_) on_writable_();
                     });
}

}  // namespace kivo::net::detail
