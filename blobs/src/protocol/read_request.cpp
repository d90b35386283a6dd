/*
 * Turns the start of a stream into a `Request`: the type byte selects the body type, and that
 * choice also decides how much of the stream is read.
 */
#include "blobs/src/protocol/read_request.hpp"

namespace kivo::blobs {

namespace {

template <class T>
asio::awaitable<io::Result<Request>> read_to_end_request(RecvStream& recv) {
  auto body = co_await read_to_end_as<T>(recv, kMaxMessageSize);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return Request(std::move(*body));
}

}  // namespace

asio::awaitable<io::Result<Request>> read_request(RecvStream& recv) {
  uint8_t byte;
  if (auto r = co_await recv.recv_exact(std::span<uint8_t>(&byte, 1)); !r)
    co_return std::unexpected(std::move(r.error()));
  auto type = decode_request_type(byte);
  if (!type) co_return io::fail(io::ErrorKind::InvalidData, "failed to deserialize request type");
  switch (*type) {
    case RequestType::Get: co_return co_await read_to_end_request<GetRequest>(recv);
    case RequestType::Observe: co_return co_await read_to_end_request<ObserveRequest>(recv);
    case RequestType::GetMany: co_return co_await read_to_end_request<GetManyRequest>(recv);
    // Pushed blobs follow this body, so its length prefix marks where to stop; reading to the end
    // would swallow them.
    case RequestType::Push: {
      auto body = co_await read_length_prefixed<PushRequest>(recv, kMaxMessageSize);
      if (!body) co_return std::unexpected(std::move(body.error()));
      co_return Request(std::move(*body));
    }
    // `decode_request_type` checks only the upper bound, so reserved types get this far and end in
    // the same error as an unknown byte.
    default: break;
  }
  co_return io::fail(io::ErrorKind::InvalidData, "failed to deserialize request type");
}

}  // namespace kivo::blobs
