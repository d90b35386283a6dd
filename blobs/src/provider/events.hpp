#pragma once
// The serving side's reports to an optional event consumer, which may refuse connections,
// requests and single send steps. `EventSender` picks by its `EventMask` which events go out and
// whether the serving side waits for a verdict; `RequestTracker` carries one request's update
// stream and throttle steps; `ProgressError` is a refusal or a lost consumer, with the QUIC
// application code that closes the connection or resets the stream:
//
//   Limit       2  "limit"
//   Permission  1  "permission"
//   Internal    3  "internal"   (the consumer's channels failed; its text is the channel's)
//
// Every operation that queues an event waits for room in the consumer's channel, so a slow
// consumer paces new connections and requests. Blob data never waits on a request's update
// stream: progress updates are dropped while it is full.
#include <cstdint>
#include <expected>
#include <optional>
#include <source_location>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error_enum.hpp"
#include "base/rpc/rpc.hpp"
#include "blobs/src/provider/events/proto.hpp"

namespace kivo::blobs::provider::events {

namespace asio = boost::asio;

// Whether the start of a connection is reported (Notify) or asked about (Intercept).
enum class ConnectMode : uint8_t { None = 0, Notify = 1, Intercept = 2 };
// The same for observe requests, which never send updates.
enum class ObserveMode : uint8_t { None = 0, Notify = 1, Intercept = 2 };
// For get, get-many and push requests. The Log forms also send the request's updates; Disabled
// refuses every such request with Permission.
enum class RequestMode : uint8_t { None = 0, Notify = 1, Intercept = 2, NotifyLog = 3, InterceptLog = 4, Disabled = 5 };
// Intercept: every leaf of blob data sent waits for the consumer's verdict.
enum class ThrottleMode : uint8_t { None = 0, Intercept = 1 };

struct EventMask {
  ConnectMode connected = ConnectMode::None;
  RequestMode get = RequestMode::None;
  RequestMode get_many = RequestMode::None;
  RequestMode push = RequestMode::Disabled;
  ObserveMode observe = ObserveMode::None;
  ThrottleMode throttle = ThrottleMode::None;

  // Nothing reported, pushes refused: the mask of a handler made without a consumer.
  static constexpr EventMask default_mask() { return EventMask{}; }
  // What a share uses: connections and closes reported, each get reported with its updates,
  // pushes refused, nothing else.
  static constexpr EventMask share() {
    return EventMask{ConnectMode::Notify,  RequestMode::NotifyLog, RequestMode::None,
                     RequestMode::Disabled, ObserveMode::None,      ThrottleMode::None};
  }
  friend bool operator==(const EventMask&, const EventMask&) = default;
};

enum class ProgressErrorKind { Limit, Permission, Internal };

constexpr ErrorVariant error_variant(ProgressErrorKind kind) {
  switch (kind) {
    case ProgressErrorKind::Limit: return {"Limit", "limit"};
    case ProgressErrorKind::Permission: return {"Permission", "permission"};
    case ProgressErrorKind::Internal: return ErrorVariant::transparent("Internal");
  }
  return ErrorVariant::transparent("Internal");
}

class ProgressError final : public ErrorEnum<ProgressErrorKind> {
public:
  using Where = std::source_location;

  static ProgressError limit(Where w = Where::current()) { return ProgressError(ProgressErrorKind::Limit, w); }
  static ProgressError permission(Where w = Where::current()) {
    return ProgressError(ProgressErrorKind::Permission, w);
  }
  // The consumer's channels failed: the event channel is closed, a verdict or update channel was
  // dropped. The text is the channel failure's.
  static ProgressError internal(rpc::RpcError source, Where w = Where::current()) {
    return ProgressError(ProgressErrorKind::Internal, AnyError(std::move(source)), w);
  }
  static ProgressError from_reason(AbortReason reason, Where w = Where::current()) {
    return reason == AbortReason::Limit ? limit(w) : permission(w);
  }

  // The QUIC application error code: Limit 2, Permission 1, Internal 3.
  uint64_t code() const;
  // The close reason: "limit", "permission" or "internal".
  std::string_view reason() const;

private:
  ProgressError(ProgressErrorKind kind, Where w) : ErrorEnum(kind, w) {}
  ProgressError(ProgressErrorKind kind, AnyError source, Where w) : ErrorEnum(kind, std::move(source), w) {}
};

// Whether a tracker sends its request's updates. Silent keeps the update channel open without
// sending, so that the consumer's stream still ends when the request ends.
enum class UpdateState : uint8_t { None, Active, Silent };

class EventSender;

// One request's reporter. Owned by the request's task; dropping it ends the update stream.
class RequestTracker {
public:
  RequestTracker() = default;
  RequestTracker(UpdateState state, std::optional<mpsc::Sender<RequestUpdate>> updates,
                 std::optional<rpc::Client<ProviderMessage>> throttle, uint64_t connection_id, uint64_t request_id);

  UpdateState update_state() const { return state_; }
  uint64_t connection_id() const { return connection_id_; }
  uint64_t request_id() const { return request_id_; }
  bool throttles() const { return throttle_.has_value(); }

  // Blob `index` (`hash`, `size` bytes) starts. Waits for room in the update stream when Active;
  // a gone consumer is ignored.
  asio::awaitable<void> transfer_started(uint64_t index, Hash hash, uint64_t size);
  // A leaf of `length` bytes ending at `end_offset` was handed to the stream. Offers a Progress
  // update without waiting (dropped when the stream is full); a closed update stream fails with
  // Internal. Then, when throttling, waits for the consumer's verdict on a Throttle step.
  asio::awaitable<std::expected<void, ProgressError>> transfer_progress(uint64_t length, uint64_t end_offset);
  // The request ended; waits for room when Active, a gone consumer ignored.
  asio::awaitable<void> transfer_completed(TransferStats stats);
  asio::awaitable<void> transfer_aborted(TransferStats stats, std::optional<Hash> changed = std::nullopt);

private:
  asio::awaitable<void> send_update(RequestUpdate update);

  UpdateState state_ = UpdateState::None;
  std::optional<mpsc::Sender<RequestUpdate>> updates_;  // set unless state_ is None
  std::optional<rpc::Client<ProviderMessage>> throttle_;  // only with ThrottleMode::Intercept
  uint64_t connection_id_ = 0;
  uint64_t request_id_ = 0;
};

// The handle through which the serving side reports. Cheap to copy; every copy feeds the same
// consumer. Any task on any thread may use it.
class EventSender {
public:
  // No consumer; pushes refused.
  EventSender() = default;
  // Events selected by `mask` go into `tx`, the consumer's channel (32 places in a share).
  EventSender(EventMask mask, mpsc::Sender<ProviderMessage> tx) : mask_(mask), client_(std::move(tx)) {}
  // No consumer, with the given mask (a Disabled mode still refuses).
  explicit EventSender(EventMask mask) : mask_(mask) {}

  const EventMask& mask() const { return mask_; }
  bool has_consumer() const { return client_.has_value(); }

  // Once per connection, before any stream is served: Notify reports, Intercept waits for the
  // verdict. A refusal or a gone consumer fails; the caller closes the connection with its code.
  asio::awaitable<std::expected<void, ProgressError>> client_connected(uint64_t connection_id,
                                                                       net::EndpointId endpoint_id) const;
  // Once per connection at the end of its accept loop, whatever the connect mode, when there is a
  // consumer. Fails only when the consumer is gone.
  asio::awaitable<std::expected<void, ProgressError>> connection_closed(uint64_t connection_id) const;
  // Once per request, after it was read: reports it by the mode of its kind and returns the
  // request's tracker, or refuses it (Disabled mode: Permission; a consumer's refusal by its
  // reason; a gone consumer: Internal). The request is copied only when an event is sent.
  asio::awaitable<std::expected<RequestTracker, ProgressError>> request(uint64_t connection_id, uint64_t request_id,
                                                                        const Request& request) const;
  RequestTracker create_tracker(UpdateState state, std::optional<mpsc::Sender<RequestUpdate>> updates,
                                uint64_t connection_id, uint64_t request_id) const;

private:
  template <class R, class Mode>
  asio::awaitable<std::expected<RequestTracker, ProgressError>> request_of(Mode mode, uint64_t connection_id,
                                                                           uint64_t request_id, const R& request) const;

  EventMask mask_;
  std::optional<rpc::Client<ProviderMessage>> client_;
};

}  // namespace kivo::blobs::provider::events
