/*
 * Takes one request stream from reading the request to its closing report. The stream pair is
 * owned by dispatch until it is moved into a writer or, for a push, a reader, which the handler
 * borrows along with the admitted tracker inside it. The handler's typed result then passes
 * through handle_write_result or handle_read_result, which settle the stream and the tracker. Only
 * after that is the error widened to AnyError, because the stream code is chosen from the typed
 * error.
 */
#include "blobs/src/provider/handle_stream.hpp"

#include <utility>
#include <variant>

#include "base/log/log.hpp"
#include "blobs/src/protocol/read_request.hpp"

namespace kivo::blobs::provider {

namespace {

log::Target kLog{"oruk_blobs::provider"};

// Every failure of a handler that is not a refusal of the consumer: "internal".
constexpr uint64_t kInternalCode = 3;

// Digs through the wrapped cause to find the code. An encode error of kind LeafHashMismatch gives
// 4, while an Io one gives 4 only for UnexpectedEof and 3 for other kinds. Null, as for a root
// that is no hash sequence, gives 3.
uint64_t export_error_code(const api::ExportTreeError* e) {
  if (!e) return kInternalCode;
  if (e->kind() == api::ExportTreeErrorKind::ExportTreeInner) {
    const auto* encode = e->any_source().find<tree::EncodeError>();
    if (encode && data_changed(*encode)) return kDataChangedCode;
    return kInternalCode;
  }
  // A client error keeps its own code only if a ProgressError is found in its source; with another
  // cause it falls back to 3.
  if (e->kind() != api::ExportTreeErrorKind::ClientError) return kInternalCode;
  if (const auto* refusal = e->any_source().find<events::ProgressError>()) return refusal->code();
  return kInternalCode;
}

// The size of the request as counted in the statistics: the body bytes read (a push: its record's
// encoded size); the type byte and a push's length prefix are not counted.
uint64_t request_size(const Request& request) {
  return std::visit([](const auto& body) -> uint64_t { return compact::encoded_size(body); }, request.value());
}

AnyError to_any(io::Error e) { return AnyError(std::move(e)); }

// Erases the handler's error type so that every branch of dispatch returns the same one. Call it
// last, since error_code needs the type that is lost here.
template <class E> std::expected<void, AnyError> into_generic(std::expected<void, E> r) {
  if (r) return {};
  return std::unexpected(AnyError(std::move(r.error())));
}

// Keeps the writer in this coroutine's frame, so it outlives both the handler and the closing step
// that borrow it. If the conversion fails, the handler is not run and there is no writer to close.
template <class Body, class Handler>
asio::awaitable<std::expected<void, AnyError>> serve_written(StreamPair pair, events::RequestTracker tracker,
                                                             api::Store store, Body body, Handler handler) {
  auto converting = std::move(pair).into_writer(std::move(tracker));
  auto writer = co_await std::move(converting);
  if (!writer) co_return std::unexpected(to_any(std::move(writer.error())));
  auto handling = handler(std::move(store), std::move(body), *writer);
  auto handled = co_await std::move(handling);
  auto closing = handle_write_result(*writer, std::move(handled));
  auto closed = co_await std::move(closing);
  co_return into_generic(std::move(closed));
}

}  // namespace

uint64_t error_code(const HandleGetError& e) { return export_error_code(e.export_error()); }
uint64_t error_code(const HandleGetManyError& e) { return export_error_code(e.export_error()); }
uint64_t error_code(const HandleObserveError&) { return kInternalCode; }
uint64_t error_code(const HandlePushError&) { return kInternalCode; }

// Borrows the pair instead of taking it, because dispatch still needs it for the handler once the
// request is admitted.
asio::awaitable<std::expected<events::RequestTracker, events::ProgressError>> handle_read_request_result(
    StreamPair& pair, std::expected<events::RequestTracker, events::ProgressError> result) {
  if (!result) {
    auto resetting = pair.writer->reset(result.error().code());
    static_cast<void>(co_await std::move(resetting));
  }
  co_return result;
}

// The order on failure matters: drop gathered bytes, reset, then report the abort.
template <class E>
asio::awaitable<std::expected<void, E>> handle_write_result(ProgressWriter& writer, std::expected<void, E> result) {
  if (result) {
    auto reporting = writer.transfer_completed();
    co_await std::move(reporting);
    co_return result;
  }
  // A blob that failed midway can leave its size or hash pairs gathered but not flushed; they are
  // dropped before the reset.
  writer.discard_pending();
  auto resetting = writer.stream().reset(error_code(result.error()));
  // The outcome of the reset is ignored so that the abort is still reported and the caller gets
  // the handler's error.
  static_cast<void>(co_await std::move(resetting));
  auto reporting = writer.transfer_aborted();
  co_await std::move(reporting);
  co_return result;
}

// The template's body is visible only in this file, so each error type used with it needs an
// instantiation here, along with an error_code overload.
template asio::awaitable<std::expected<void, HandleGetError>> handle_write_result(ProgressWriter&,
                                                                                 std::expected<void, HandleGetError>);
template asio::awaitable<std::expected<void, HandleGetManyError>> handle_write_result(
    ProgressWriter&, std::expected<void, HandleGetManyError>);
template asio::awaitable<std::expected<void, HandleObserveError>> handle_write_result(
    ProgressWriter&, std::expected<void, HandleObserveError>);

asio::awaitable<std::expected<void, HandlePushError>> handle_read_result(ProgressReader& reader,
                                                                        std::expected<void, HandlePushError> result) {
  if (result) {
    auto reporting = reader.transfer_completed();
    co_await std::move(reporting);
    co_return result;
  }
  auto stopping = reader.stream().stop(error_code(result.error()));
  static_cast<void>(co_await std::move(stopping));
  auto reporting = reader.transfer_aborted();
  co_await std::move(reporting);
  co_return result;
}

asio::awaitable<std::expected<void, AnyError>> dispatch(StreamPair pair, api::Store store) {
  auto reading = read_request(*pair.reader);
  auto request = co_await std::move(reading);
  if (!request) co_return std::unexpected(to_any(std::move(request.error())));
  // Counted before admission, so a refused request is included as well.
  pair.other_bytes_read += request_size(*request);

  auto admitting = pair.events.request(pair.connection_id, pair.request_id, *request);
  auto admitted = co_await std::move(admitting);
  auto checking = handle_read_request_result(pair, std::move(admitted));
  auto tracker = co_await std::move(checking);
  if (!tracker) co_return std::unexpected(AnyError(std::move(tracker.error())));

  // The body is moved out only after admission, since the event sender is given the whole request.
  Request::Value body = std::move(*request).into_value();
  if (auto* push = std::get_if<PushRequest>(&body)) {
    ProgressReader reader = std::move(pair).into_reader(std::move(*tracker));
    auto handling = handle_push_impl(std::move(store), std::move(*push), reader);
    auto handled = co_await std::move(handling);
    auto closing = handle_read_result(reader, std::move(handled));
    auto closed = co_await std::move(closing);
    co_return into_generic(std::move(closed));
  }
  if (auto* get = std::get_if<GetRequest>(&body)) {
    auto serving = serve_written(std::move(pair), std::move(*tracker), std::move(store), std::move(*get),
                                 &handle_get_impl);
    auto served = co_await std::move(serving);
    co_return served;
  }
  if (auto* many = std::get_if<GetManyRequest>(&body)) {
    auto serving = serve_written(std::move(pair), std::move(*tracker), std::move(store), std::move(*many),
                                 &handle_get_many_impl);
    auto served = co_await std::move(serving);
    co_return served;
  }
  // Observe is what remains after the three checks above; std::get would throw if the variant held
  // yet another alternative.
  auto serving = serve_written(std::move(pair), std::move(*tracker), std::move(store),
                               std::get<ObserveRequest>(std::move(body)), &handle_observe_impl);
  auto served = co_await std::move(serving);
  co_return served;
}

// Errors end here: the caller awaits a void result and learns nothing of a failure.
asio::awaitable<void> handle_stream(api::Store store, StreamPair pair) {
  auto dispatching = dispatch(std::move(pair), std::move(store));
  auto outcome = co_await std::move(dispatching);
  if (!outcome) log::debug(kLog, "stream failed: {}", outcome.error().report());
}

}  // namespace kivo::blobs::provider
