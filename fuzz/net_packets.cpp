// Feeds datagrams to a listening endpoint, as if strangers sent them: nothing may crash, leak or
// touch memory it does not own. Each input is a run of records [source: 1 byte][length: 2 bytes,
// big-endian][datagram], so one input can carry a client's first packet and what follows it,
// from one address or several. The seeds hold real first packets of clients.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "net/detail/endpoint_state.hpp"

namespace {

namespace asio = boost::asio;
using namespace kivo::net;

// One endpoint for the whole run (binding sockets is slow: the kernel patches code when GRO is
// switched on and off), with every connection ended after each input.
struct Shared {
  asio::io_context io;
  // Keeps `poll` from marking the context stopped when it runs out of ready work, which would
  // leave later handlers unrun.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  SecretKey key = SecretKey::generate();
  std::shared_ptr<detail::TlsIdentity> tls = *detail::TlsIdentity::create(key, {"kivo/fuzz/1"});
  std::shared_ptr<detail::EndpointState> ep = [this] {
    EndpointOptions options;
    options.alpns = {"kivo/fuzz/1"};
    options.bind_addrs = {{asio::ip::address_v4::loopback(), 0}};
    auto e = std::make_shared<detail::EndpointState>(io.get_executor(), options, key, tls);
    if (!e->open_sockets()) std::abort();
    return e;
  }();
};

Shared& shared() {
  static Shared s;
  return s;
}

const asio::ip::udp::endpoint kSources[] = {
    {asio::ip::make_address("127.0.0.1"), 9},
    {asio::ip::make_address("127.0.0.2"), 4433},
    {asio::ip::make_address("::1"), 9},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& s = shared();
  auto& ep = s.ep;
  asio::dispatch(ep->strand, [&] {
    size_t at = 0;
    while (at + 3 <= size) {
      const auto& from = kSources[data[at] % std::size(kSources)];
      size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
      at += 3;
      len = std::min(len, size - at);
      ep->receive(detail::Datagram{{data + at, len}, from});
      at += len;
    }
  });
  s.io.poll();
  // Inputs do not depend on each other: nothing of this one survives.
  asio::dispatch(ep->strand, [&] { ep->abandon_connections(); });
  s.io.poll();
  return 0;
}
