#pragma once
// The receive operation: what a ticket names, fetched into a destination folder on this
// computer. The command line and the desktop program call `receive`; the other functions are its
// steps, public for tests.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/async/notify.hpp"
#include "base/error_chain.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/ticket.hpp"
#include "net/endpoint.hpp"
#include "transfer/src/lib/events.hpp"
#include "transfer/src/lib/fetch_loop.hpp"

namespace kivo::transfer {

// Receives the collection of `ticket` into `dest` (an absolute folder; created when missing) and
// returns the saved path: `dest` joined with the first component of the first entry's name, or
// `dest` itself for an empty collection. In order:
// 1. asks the service for the share's counted size (no sign-in);
// 2. opens the blob store in the hidden folder "{dest}/.kivo-{root hex}", which keeps everything
//    an earlier receive of the same ticket there stored;
// 3. binds an endpoint that only dials;
// 4. `download` raced against `stop`: when `stop` completes first the outcome is "stopped by user";
// 5. closes the endpoint and shuts the store down;
// 6. after a failure, puts "data so far is kept in {}; receive the same ticket there to resume"
//    around the error and keeps the hidden folder; after success removes it.
// Failures of steps 1 to 3 are returned unchanged. A failed store shutdown replaces a failed
// outcome; after a successful export it is only logged.
//
// `relay`: true while a relay may carry the data; read at every path check, so the caller may
// flip it from any thread while the receive runs. `retry_now`: `notify_waiters` ends a running
// pause between attempts (it is not remembered). Events reach `callback` from the receive's task:
// `Path` and `Progress` from the attempts, `Retry` before each pause.
asio::awaitable<Outcome<std::filesystem::path>> receive(const blobs::BlobTicket& ticket,
                                                         const std::filesystem::path& dest,
                                                         std::shared_ptr<std::atomic<bool>> relay, Notify retry_now,
                                                         EventCallback callback, StopSignal stop);

// What `fetch` and `download` work with, borrowed for their length.
struct DownloadInputs {
  const blobs::api::Store* store = nullptr;
  net::Endpoint* endpoint = nullptr;
  const blobs::BlobTicket* ticket = nullptr;
  const EventCallback* callback = nullptr;
  std::shared_ptr<std::atomic<bool>> relay;
  Notify retry_now;
  uint64_t counted = 0;
  std::filesystem::path dest;
  // The retry loop's clock and pause; tests replace them.
  RetryClock* clock = &steady_retry_clock();
};

// The retry loop over download attempts until the store holds the whole content (`retry_loop`
// with `fetch_once`).
asio::awaitable<Outcome<void>> fetch(const DownloadInputs& in);

// Registers this endpoint as a receiver with the service (also when the store is complete
// already), runs `fetch`, then exports the collection into `dest`.
asio::awaitable<Outcome<std::filesystem::path>> download(const DownloadInputs& in);

}  // namespace kivo::transfer
