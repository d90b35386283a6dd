// The serving side's request-stream dispatcher fed a hostile requester's stream: the type byte,
// the body and whatever follows, over an in-memory stream, against a store that has gone away (so
// every handler runs to its failure path). The first input byte picks the window between the
// ends and whether pushes are let through; the rest is the stream. Dispatching must always end,
// never crash, and answer a request it cannot read with no reset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "blobs/src/provider/handle_stream.hpp"
#include "blobs/src/util/stream/memory.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
namespace asio = boost::asio;
namespace ev = provider::events;

struct Outcome {
  bool dispatched = false;
  bool answered = false;
  bool reset = false;
};

asio::awaitable<void> write_all(std::unique_ptr<SendStream> send, std::vector<uint8_t> bytes) {
  // A refused request stops the stream; the writer's failure then is expected.
  auto sending = send->send_bytes(Bytes(std::move(bytes)));
  auto sent = co_await std::move(sending);
  if (sent) {
    auto finishing = send->finish();
    static_cast<void>(co_await std::move(finishing));
  }
}

asio::awaitable<void> read_all(std::unique_ptr<RecvStream> recv, Outcome& out) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto reading = recv->read(buf);
    auto got = co_await std::move(reading);
    if (!got) {
      out.reset = got.error().kind() == io::ErrorKind::ConnectionReset;
      break;
    }
    if (*got == 0) break;
  }
  out.answered = true;
}

asio::awaitable<void> serve(provider::StreamPair pair, api::Store store, Outcome& out) {
  auto dispatching = provider::dispatch(std::move(pair), std::move(store));
  auto done = co_await std::move(dispatching);
  static_cast<void>(done);
  out.dispatched = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  const size_t window = 1 + (mode & 0x3F) * 97;
  ev::EventMask mask;
  if (mode & 0x40) mask.push = ev::RequestMode::None;
  const uint8_t first = stream.empty() ? 0xFF : stream[0];

  asio::io_context io;
  Outcome out;
  {
    // A store whose command loop is gone: every request fails at once.
    auto [commands, receiver] = mpsc::channel<api::proto::Command>(1);
    api::Store store{api::StoreClient(commands)};
    { auto drop = std::move(receiver); }
    auto [client, server] = memory_stream_pair(io.get_executor(), window);
    provider::StreamPair pair{std::move(server.recv), std::move(server.send), ev::EventSender(mask),
                              provider::Clock::now(), 0, 1, 0};
    asio::co_spawn(io, write_all(std::move(client.send), std::move(stream)), asio::detached);
    asio::co_spawn(io, read_all(std::move(client.recv), out), asio::detached);
    asio::co_spawn(io, serve(std::move(pair), std::move(store), out), asio::detached);
  }
  io.run();
  if (!out.dispatched || !out.answered) std::abort();  // something hangs
  const bool served_type = first == 0 || first == 1 || first == 8 || first == 9;
  if (!served_type && out.reset) std::abort();  // an unreadable request gets no reset
  return 0;
}
