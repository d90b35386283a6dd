#pragma once
// One request stream of the serving side, from its acceptance to its end: read the request type
// and body within the 1 MiB limit, admit the request through the event sender, hand it to its
// handler, then report completion or abortion and reset (or stop) the stream with the error's
// code when the handler failed:
//
//   failure                                   stream                       update stream
//   unreadable request (type 2-7, 10-255,     nothing written, no reset    -
//     over the limit, undecodable, cut short)
//   refused by the event sender               send half reset: Limit 2,    -
//                                               Permission 1, Internal 3
//   get, get-many: handler failed             send half reset: 3, or the   Aborted
//                                               refusal's code, or 4 when
//                                               the stored data changed
//   observe: handler failed                   send half reset: 3           Aborted
//   push: handler failed                      receive half stopped: 3      Aborted
//   success                                   send half finished           Completed
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/provider/events.hpp"
#include "blobs/src/provider/get.hpp"
#include "blobs/src/provider/observe.hpp"
#include "blobs/src/provider/push.hpp"
#include "blobs/src/provider/stream_pair.hpp"

namespace kivo::blobs::provider {

// Serves the request on `pair`; a failure is logged at debug level ("stream failed: ...").
asio::awaitable<void> handle_stream(api::Store store, StreamPair pair);
// The steps of `handle_stream`; the failure of any of them.
asio::awaitable<std::expected<void, AnyError>> dispatch(StreamPair pair, api::Store store);

// After the event step: resets the send half with the refusal's code. Passes `result` on.
asio::awaitable<std::expected<events::RequestTracker, events::ProgressError>> handle_read_request_result(
    StreamPair& pair, std::expected<events::RequestTracker, events::ProgressError> result);

// The code a failed handler's stream is reset with when the stored data of a blob no longer
// matches its hash (a file shared in place was changed since): the requester can tell that a
// retry cannot succeed. A requester that does not know the code still sees a reset stream.
inline constexpr uint64_t kDataChangedCode = 4;

// The code a failed handler's stream is reset or stopped with: the refusal's own code when the
// tracker refused a send step during the export, 4 when the stored data failed its hash check,
// else 3.
uint64_t error_code(const HandleGetError& e);
uint64_t error_code(const HandleGetManyError& e);
uint64_t error_code(const HandleObserveError& e);
uint64_t error_code(const HandlePushError& e);

// After a get, get-many or observe handler: on success reports Completed; on failure resets the
// send half with the error's code, then reports Aborted. Passes `result` on.
template <class E>
asio::awaitable<std::expected<void, E>> handle_write_result(ProgressWriter& writer, std::expected<void, E> result);
// After a push handler: on failure stops the receive half with 3, then reports Aborted.
asio::awaitable<std::expected<void, HandlePushError>> handle_read_result(ProgressReader& reader,
                                                                        std::expected<void, HandlePushError> result);

}  // namespace kivo::blobs::provider
