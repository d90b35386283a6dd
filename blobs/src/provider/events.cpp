/*
 * Turns the modes of an `EventMask` into messages to the consumer, and the consumer's answers into
 * `ProgressError`s. `EventSender::request` picks the mode by the request's kind and leaves the
 * work to `request_of`, which yields a `RequestTracker` or a refusal. The tracker holds the
 * request's update sender and, when throttling, a client of its own, so the request's task reports
 * through it from then on. Connection, request and throttle verdicts are all read by
 * `from_verdict`.
 */
#include "blobs/src/provider/events.hpp"

#include <utility>

namespace kivo::blobs::provider::events {

namespace {

// Capacity of each request's update stream: the consumer may lag this many items behind before
// progress updates are dropped.
constexpr size_t kUpdateCapacity = 32;

// The optional says whether an answer came and the expected inside it what the answer was, so the
// outer layer is tested first. A refusal with `AbortReason::Limit`, for example, comes out as a
// Limit error with code 2.
std::expected<void, ProgressError> from_verdict(std::optional<EventResult> verdict) {
  // A verdict channel dropped unanswered counts as a consumer that failed.
  if (!verdict) return std::unexpected(ProgressError::internal(rpc::RpcError::oneshot_recv()));
  if (!*verdict) return std::unexpected(ProgressError::from_reason(verdict->error()));
  return {};
}

// These overload pairs let `request_of` serve both mode types with one body. `ObserveMode` has no
// Log and no Disabled value, hence the constant answers. Intercept needs no test: it is what
// remains when the others have said no.
bool is_log(RequestMode mode) { return mode == RequestMode::NotifyLog || mode == RequestMode::InterceptLog; }
bool is_notify(RequestMode mode) { return mode == RequestMode::Notify || mode == RequestMode::NotifyLog; }
bool is_notify(ObserveMode mode) { return mode == ObserveMode::Notify; }
bool is_log(ObserveMode) { return false; }
bool is_silent(RequestMode mode) { return mode == RequestMode::None; }
bool is_silent(ObserveMode mode) { return mode == ObserveMode::None; }
bool is_disabled(RequestMode mode) { return mode == RequestMode::Disabled; }
bool is_disabled(ObserveMode) { return false; }

}  // namespace

// The codes do not follow the order of the enumerators (Limit comes first but is 2), so the kind
// cannot simply be cast. They must stay in step with `reason`, as a refused connection is closed
// with both.
uint64_t ProgressError::code() const {
  switch (kind()) {
    case ProgressErrorKind::Limit: return 2;
    case ProgressErrorKind::Permission: return 1;
    case ProgressErrorKind::Internal: return 3;
  }
  return 3;
}

std::string_view ProgressError::reason() const {
  switch (kind()) {
    case ProgressErrorKind::Limit: return "limit";
    case ProgressErrorKind::Permission: return "permission";
    case ProgressErrorKind::Internal: return "internal";
  }
  return "internal";
}

// An Active or Silent state without an update sender is lowered to None. The other methods rely on
// this: once `state_` is Active they dereference `updates_` without a check.
RequestTracker::RequestTracker(UpdateState state, std::optional<mpsc::Sender<RequestUpdate>> updates,
                               std::optional<rpc::Client<ProviderMessage>> throttle, uint64_t connection_id,
                               uint64_t request_id)
    : state_(updates ? state : UpdateState::None),
      updates_(std::move(updates)),
      throttle_(std::move(throttle)),
      connection_id_(connection_id),
      request_id_(request_id) {}

asio::awaitable<void> RequestTracker::send_update(RequestUpdate update) {
  if (state_ != UpdateState::Active) co_return;
  auto sending = updates_->send(std::move(update));
  // A consumer that dropped the stream is not told.
  static_cast<void>(co_await std::move(sending));
}

asio::awaitable<void> RequestTracker::transfer_started(uint64_t index, Hash hash, uint64_t size) {
  RequestUpdate update{RequestUpdate::Started{index, hash, size}};
  co_await send_update(std::move(update));
}

// The two steps are independent: a tracker that sends no updates may still throttle. They also
// carry different numbers: for a leaf of 1000 bytes that ends at offset 5000, the Progress update
// says 5000 and the Throttle step asks about 1000.
asio::awaitable<std::expected<void, ProgressError>> RequestTracker::transfer_progress(uint64_t length,
                                                                                     uint64_t end_offset) {
  if (state_ == UpdateState::Active) {
    RequestUpdate update{RequestUpdate::Progress{end_offset}};
    auto offered = updates_->try_send(std::move(update));
    // Full: the consumer lags; data never waits for it. Closed: it went away mid-request.
    if (!offered && offered.error().is_closed())
      co_return std::unexpected(ProgressError::internal(rpc::RpcError::send()));
  }
  if (!throttle_) co_return std::expected<void, ProgressError>();
  proto::Throttle step{connection_id_, request_id_, length};
  auto asking = throttle_->rpc(std::move(step));
  auto answer = co_await std::move(asking);
  // A failed call keeps its own `RpcError` as the source; a refusal that did arrive is translated
  // below.
  if (!answer) co_return std::unexpected(ProgressError::internal(std::move(answer.error())));
  co_return from_verdict(std::move(*answer));
}

asio::awaitable<void> RequestTracker::transfer_completed(TransferStats stats) {
  RequestUpdate update{RequestUpdate::Completed{stats}};
  co_await send_update(std::move(update));
}

asio::awaitable<void> RequestTracker::transfer_aborted(TransferStats stats, std::optional<Hash> changed) {
  RequestUpdate update{RequestUpdate::Aborted{stats, changed}};
  co_await send_update(std::move(update));
}

asio::awaitable<std::expected<void, ProgressError>> EventSender::client_connected(uint64_t connection_id,
                                                                                  net::EndpointId endpoint_id) const {
  if (!client_ || mask_.connected == ConnectMode::None) co_return std::expected<void, ProgressError>();
  // The copy lives in the coroutine's frame, so the waits below use it and not the member.
  auto client = *client_;
  proto::ClientConnected event{connection_id, std::move(endpoint_id)};
  if (mask_.connected == ConnectMode::Notify) {
    // The wrapper selects the `Channels` entry without a verdict sender, so the consumer has
    // nothing to answer with. Success here means that the event was queued, not that it was
    // approved.
    proto::Notify<proto::ClientConnected> note{std::move(event)};
    auto queueing = client.notify(std::move(note));
    auto queued = co_await std::move(queueing);
    if (!queued) co_return std::unexpected(ProgressError::internal(std::move(queued.error())));
    co_return std::expected<void, ProgressError>();
  }
  auto asking = client.rpc(std::move(event));
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(ProgressError::internal(std::move(answer.error())));
  co_return from_verdict(std::move(*answer));
}

asio::awaitable<std::expected<void, ProgressError>> EventSender::connection_closed(uint64_t connection_id) const {
  if (!client_) co_return std::expected<void, ProgressError>();
  auto client = *client_;
  proto::ConnectionClosed event{connection_id};
  // Needs no `Notify` wrapper: this event has no asking form, and its own `Channels` entry carries
  // neither a verdict nor an update stream.
  auto queueing = client.notify(std::move(event));
  auto queued = co_await std::move(queueing);
  if (!queued) co_return std::unexpected(ProgressError::internal(std::move(queued.error())));
  co_return std::expected<void, ProgressError>();
}

RequestTracker EventSender::create_tracker(UpdateState state, std::optional<mpsc::Sender<RequestUpdate>> updates,
                                           uint64_t connection_id, uint64_t request_id) const {
  std::optional<rpc::Client<ProviderMessage>> throttle;
  // Throttling depends on the mask alone and not on `state`. With `get` at None and `throttle` at
  // Intercept, a get is not announced, yet its leaves still wait for verdicts.
  if (client_ && mask_.throttle == ThrottleMode::Intercept) throttle = *client_;
  return RequestTracker(state, std::move(updates), std::move(throttle), connection_id, request_id);
}

// `this` is used again after the waits, to create the tracker, and `request` is held by reference,
// so both must outlive the awaited call.
template <class R, class Mode>
asio::awaitable<std::expected<RequestTracker, ProgressError>> EventSender::request_of(Mode mode, uint64_t connection_id,
                                                                                      uint64_t request_id,
                                                                                      const R& request) const {
  using Result = std::expected<RequestTracker, ProgressError>;
  // Tested before the consumer is looked at, so that a Disabled mode refuses even when there is
  // none. The default mask depends on this order to refuse pushes.
  if (is_disabled(mode)) co_return std::unexpected(ProgressError::permission());
  if (is_silent(mode) || !client_) co_return Result(create_tracker(UpdateState::None, std::nullopt, connection_id, request_id));
  // NotifyLog and InterceptLog give Active; plain Notify and Intercept give Silent, where the
  // consumer still gets a stream that ends with the request but carries no items.
  const UpdateState state = is_log(mode) ? UpdateState::Active : UpdateState::Silent;
  auto client = *client_;
  if (is_notify(mode)) {
    proto::Notify<proto::RequestReceived<R>> note{proto::RequestReceived<R>{connection_id, request_id, request}};
    auto queueing = client.notify_streaming(std::move(note), kUpdateCapacity);
    auto updates = co_await std::move(queueing);
    if (!updates) co_return std::unexpected(ProgressError::internal(std::move(updates.error())));
    co_return Result(create_tracker(state, std::move(*updates), connection_id, request_id));
  }
  proto::RequestReceived<R> event{connection_id, request_id, request};
  // The event leaves with the receiving end of the updates before the verdict is known; this side
  // keeps the update sender and the receiver of the reply.
  auto asking = client.client_streaming(std::move(event), kUpdateCapacity);
  auto ends = co_await std::move(asking);
  if (!ends) co_return std::unexpected(ProgressError::internal(std::move(ends.error())));
  auto [updates, reply] = std::move(*ends);
  auto receiving = reply.recv();
  auto verdict = co_await std::move(receiving);
  std::optional<EventResult> answer;
  // A failed receive leaves `answer` empty, which `from_verdict` turns into Internal; the
  // receive's own error is not passed on.
  if (verdict) answer = std::move(*verdict);
  // On a refusal the update sender goes out of scope here, so the consumer's stream ends at once.
  if (auto allowed = from_verdict(std::move(answer)); !allowed) co_return std::unexpected(std::move(allowed.error()));
  co_return Result(create_tracker(state, std::move(updates), connection_id, request_id));
}

asio::awaitable<std::expected<RequestTracker, ProgressError>> EventSender::request(uint64_t connection_id,
                                                                                   uint64_t request_id,
                                                                                   const Request& request) const {
  const auto& value = request.value();
  if (const auto* get = std::get_if<GetRequest>(&value)) {
    auto asking = request_of(mask_.get, connection_id, request_id, *get);
    auto tracker = co_await std::move(asking);
    co_return tracker;
  }
  if (const auto* many = std::get_if<GetManyRequest>(&value)) {
    auto asking = request_of(mask_.get_many, connection_id, request_id, *many);
    auto tracker = co_await std::move(asking);
    co_return tracker;
  }
  if (const auto* push = std::get_if<PushRequest>(&value)) {
    auto asking = request_of(mask_.push, connection_id, request_id, *push);
    auto tracker = co_await std::move(asking);
    co_return tracker;
  }
  // Observe is the kind left over. A further alternative in `Request::Value` needs a branch above,
  // or `std::get` throws `std::bad_variant_access` here.
  auto asking = request_of(mask_.observe, connection_id, request_id, std::get<ObserveRequest>(value));
  auto tracker = co_await std::move(asking);
  co_return tracker;
}

}  // namespace kivo::blobs::provider::events
