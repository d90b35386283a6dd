// The serving side's request reader fed by a hostile requester. The first input byte sets how
// the stream arrives (the window between the two ends, or, for the three highest values, padding
// to just under, at, or just over the 1 MiB body limit); the other bytes are the stream.
// Reading must never crash or hang; a request it accepts must encode back to a stream that reads
// as the same request; a refusal must be one of the reader's documented kinds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "blobs/src/protocol/read_request.hpp"
#include "blobs/src/util/stream/memory.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
namespace asio = boost::asio;

struct Outcome {
  std::optional<io::Result<Request>> request;
};

asio::awaitable<void> write_all(std::unique_ptr<SendStream> send, std::vector<uint8_t> bytes) {
  // A refused request stops the stream; the writer's failure then is expected.
  if (co_await send->send_bytes(Bytes(std::move(bytes)))) (void)co_await send->finish();
}

asio::awaitable<void> read_one(std::unique_ptr<RecvStream> recv, Outcome& out) {
  out.request = co_await read_request(*recv);
}

io::Result<Request> serve(std::vector<uint8_t> stream, size_t window) {
  asio::io_context io;
  Outcome out;
  {
    auto [client, server] = memory_stream_pair(io.get_executor(), window);
    asio::co_spawn(io, write_all(std::move(client.send), std::move(stream)), asio::detached);
    asio::co_spawn(io, read_one(std::move(server.recv), out), asio::detached);
  }
  io.run();
  if (!out.request) std::abort();  // the reader never finished: it hangs
  return std::move(*out.request);
}

void walk(const ChunkRangesSeq& ranges) {
  auto it = ranges.iter_non_empty_infinite();
  for (int i = 0; i < 64 && it.next(); ++i) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> stream(data + 1, data + size);
  size_t window = 1 + (mode & 0x3F) * 97;
  if (mode >= 0xFD) {
    // Padded so that the body after the type byte is 1 MiB - 1, 1 MiB or 1 MiB + 1 bytes. The
    // padding is a varint that never ends, so a body that runs into it fails at once instead of
    // decoding a million zeros (the range fuzzer covers large sequences).
    size_t body = kMaxMessageSize - 1 + (mode - 0xFD);
    if (stream.size() < 1 + body) stream.resize(1 + body, 0x80);
    window = 64 * 1024;
  }
  const size_t length = stream.size();
  const uint8_t first = stream.empty() ? 0 : stream[0];

  auto request = serve(std::move(stream), window);
  if (!request) {
    auto kind = request.error().kind();
    if (kind != io::ErrorKind::InvalidData && kind != io::ErrorKind::UnexpectedEof) std::abort();
    bool served_type = first == 0 || first == 1 || first == 8 || first == 9;
    if (request.error().message() == "failed to deserialize request type" && served_type) std::abort();
    return 0;
  }
  // Accepted: the type byte named it, and a body read to the end stayed within the limit.
  if (static_cast<uint8_t>(request->type()) != first) std::abort();
  if (request->type() != RequestType::Push && length - 1 > kMaxMessageSize) std::abort();
  std::visit(
      [](const auto& body) {
        if constexpr (requires { body.ranges.entries(); }) walk(body.ranges);
      },
      request->value());
  auto again = serve(request->to_stream_bytes(), kMemoryStreamWindow);
  if (!again || !(*again == *request)) std::abort();
  return 0;
}
