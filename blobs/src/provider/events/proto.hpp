#pragma once
// What the serving side tells its event consumer, and the channels each message travels with.
//
// The consumer owns the receiving end of a bounded `mpsc` channel of `ProviderMessage` and reads
// it like any in-process request channel (base/rpc/rpc.hpp):
//
//   auto [tx, rx] = mpsc::channel<events::ProviderMessage>(32);
//   BlobsProtocol blobs(store, events::EventSender(mask, tx));
//   while (auto msg = co_await rx.recv()) {
//     if (auto* m = std::get_if<events::msg::GetRequestReceivedNotify>(&*msg)) {
//       // m->inner.value: the RequestReceived<GetRequest>; m->rx: that request's update stream
//     }
//   }
//
// An intercepting form carries the sending end of a one-shot verdict (`tx`); dropping it without
// an answer refuses with "internal". A request event carries the receiving end of the request's
// update stream (`rx`), which ends when the request is over.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "base/async/mpsc.hpp"
#include "base/async/oneshot.hpp"
#include "base/rpc/rpc.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/protocol/request.hpp"
#include "net/endpoint_addr.hpp"

namespace kivo::blobs::provider::events {

// Why a consumer refuses a connection, a request or a send step.
enum class AbortReason : uint8_t { Limit = 0, Permission = 1 };

// A consumer's verdict: allow, or refuse with a reason.
using EventResult = std::expected<void, AbortReason>;

// What one request has moved so far. Filled by the serving side: a request answered with data
// gives all four values; a push (read, not written) gives 0 for both sent counts.
struct TransferStats {
  uint64_t payload_bytes_sent = 0;  // blob data (leaves) written
  uint64_t other_bytes_sent = 0;    // size headers, parent pairs and observe items written
  uint64_t other_bytes_read = 0;    // bytes of the request body read
  std::chrono::nanoseconds duration{0};  // since the request's stream was accepted

  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

// One item of a request's update stream. Per blob: `Started`, then `Progress` items (dropped, not
// queued, while the consumer lags 32 behind); finally one `Completed` or `Aborted`.
struct RequestUpdate {
  struct Started {
    uint64_t index = 0;  // the blob's index in the request (get: 0 root, k child k-1)
    Hash hash;
    uint64_t size = 0;
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct Progress {
    uint64_t end_offset = 0;  // bytes of the current blob sent so far
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Completed {
    TransferStats stats;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Aborted {
    TransferStats stats;
    // The blob whose stored data no longer matches its hash, when that ended the request (a file
    // referenced in place that was changed after it was fingerprinted).
    std::optional<Hash> changed;
    friend bool operator==(const Aborted&, const Aborted&) = default;
  };
  using Value = std::variant<Started, Progress, Completed, Aborted>;

  Value value;

  template <class T> const T* get_if() const { return std::get_if<T>(&value); }
  friend bool operator==(const RequestUpdate&, const RequestUpdate&) = default;
};

namespace proto {

// A peer connected. The serving side always fills `endpoint_id`.
struct ClientConnected {
  uint64_t connection_id = 0;
  std::optional<net::EndpointId> endpoint_id;
};

// A connection's accept loop ended.
struct ConnectionClosed {
  uint64_t connection_id = 0;
};

// A request was read from a stream; `request` is the record as read.
template <class R> struct RequestReceived {
  uint64_t connection_id = 0;
  uint64_t request_id = 0;  // the stream's index among the peer's bidirectional streams
  R request;
};

// The serving side is about to go on after sending `size` bytes of blob data.
struct Throttle {
  uint64_t connection_id = 0;
  uint64_t request_id = 0;
  uint64_t size = 0;
};

// The notification form of an event: the consumer is told and not asked.
template <class T> struct Notify {
  T value;
};

}  // namespace proto
}  // namespace kivo::blobs::provider::events

namespace kivo::rpc {

namespace provider_detail {
namespace ev = kivo::blobs::provider::events;
using Verdict = oneshot::Sender<ev::EventResult>;
using Updates = mpsc::Receiver<ev::RequestUpdate>;
}  // namespace provider_detail

template <> struct Channels<blobs::provider::events::proto::ClientConnected> {
  using Tx = provider_detail::Verdict;
  using Rx = NoReceiver;
};
template <> struct Channels<blobs::provider::events::proto::Notify<blobs::provider::events::proto::ClientConnected>> {
  using Tx = NoSender;
  using Rx = NoReceiver;
};
template <> struct Channels<blobs::provider::events::proto::ConnectionClosed> {
  using Tx = NoSender;
  using Rx = NoReceiver;
};
template <class R> struct Channels<blobs::provider::events::proto::RequestReceived<R>> {
  using Tx = provider_detail::Verdict;
  using Rx = provider_detail::Updates;
};
template <class R>
struct Channels<blobs::provider::events::proto::Notify<blobs::provider::events::proto::RequestReceived<R>>> {
  using Tx = NoSender;
  using Rx = provider_detail::Updates;
};
template <> struct Channels<blobs::provider::events::proto::Throttle> {
  using Tx = provider_detail::Verdict;
  using Rx = NoReceiver;
};

}  // namespace kivo::rpc

namespace kivo::blobs::provider::events {

// The messages by their place in `ProviderMessage`.
namespace msg {
using ClientConnected = rpc::Msg<proto::ClientConnected>;
using ClientConnectedNotify = rpc::Msg<proto::Notify<proto::ClientConnected>>;
using ConnectionClosed = rpc::Msg<proto::ConnectionClosed>;
using GetRequestReceived = rpc::Msg<proto::RequestReceived<GetRequest>>;
using GetRequestReceivedNotify = rpc::Msg<proto::Notify<proto::RequestReceived<GetRequest>>>;
using GetManyRequestReceived = rpc::Msg<proto::RequestReceived<GetManyRequest>>;
using GetManyRequestReceivedNotify = rpc::Msg<proto::Notify<proto::RequestReceived<GetManyRequest>>>;
using PushRequestReceived = rpc::Msg<proto::RequestReceived<PushRequest>>;
using PushRequestReceivedNotify = rpc::Msg<proto::Notify<proto::RequestReceived<PushRequest>>>;
using ObserveRequestReceived = rpc::Msg<proto::RequestReceived<ObserveRequest>>;
using ObserveRequestReceivedNotify = rpc::Msg<proto::Notify<proto::RequestReceived<ObserveRequest>>>;
using Throttle = rpc::Msg<proto::Throttle>;
}  // namespace msg

// Every event with its channels and the sender's logging span; the index of each alternative is
// fixed (0 ClientConnected ... 11 Throttle).
using ProviderMessage =
    std::variant<msg::ClientConnected, msg::ClientConnectedNotify, msg::ConnectionClosed, msg::GetRequestReceived,
                 msg::GetRequestReceivedNotify, msg::GetManyRequestReceived, msg::GetManyRequestReceivedNotify,
                 msg::PushRequestReceived, msg::PushRequestReceivedNotify, msg::ObserveRequestReceived,
                 msg::ObserveRequestReceivedNotify, msg::Throttle>;

}  // namespace kivo::blobs::provider::events
