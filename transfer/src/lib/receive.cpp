/*
 * Carries one receive from ticket to saved path. `receive` keeps the store, endpoint and callback
 * in its own coroutine frame and lends them to `download`, which registers, runs `fetch` and then
 * exports; `fetch` hands the attempts to the retry loop. Data therefore goes from the network into
 * the hidden store and only from there into the destination. Failures travel as `Outcome` values,
 * so the teardown after the race runs for success, failure and a user's stop alike, in the order
 * endpoint, store, folder.
 */
#include "transfer/src/lib/receive.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "blobs/src/api/remote.hpp"
#include "blobs/src/store/fs/fs_store.hpp"
#include "transfer/src/account/receive_calls.hpp"
#include "transfer/src/lib/endpoint.hpp"
#include "transfer/src/lib/export_collection.hpp"
#include "transfer/src/lib/fetch_once.hpp"
#include "transfer/src/lib/free_space.hpp"
#include "transfer/src/lib/race.hpp"
#include "transfer/src/lib/receive_end.hpp"

namespace kivo::transfer {

namespace {

namespace fs = std::filesystem;

log::Target kLog{"kivo_transfer::receive"};

// How long the end of a receive waits for the store's threads to let go of the hidden folder
// before removing it anyway.
constexpr std::chrono::seconds kStoreStopWait{30};

// The arguments are taken by value, so the coroutine's frame holds its own copies and doesn't
// depend on the lambda that started it.
asio::awaitable<Outcome<LocalState>> local_state(blobs::api::Remote remote, blobs::HashAndFormat content) {
  auto asking = remote.local(content);
  auto info = co_await std::move(asking);
  if (!info) co_return std::unexpected(Error(std::move(info.error())));
  LocalState state;
  state.complete = info->is_complete();
  state.bytes = info->local_bytes();
  co_return state;
}

// Has no path to give; the result type only matches `download`, because `race` needs both sides to
// return the same `T`. The stop is a returned error, not an exception, so it reaches `conclude`
// like a failed download and keeps the data.
asio::awaitable<Outcome<fs::path>> stopped_by_user(StopSignal stop) {
  co_await std::move(stop);
  co_return fail("stopped by user");
}

}  // namespace

asio::awaitable<Outcome<void>> fetch(const DownloadInputs& in) {
  AttemptInputs attempt;
  attempt.store = in.store;
  attempt.endpoint = in.endpoint;
  attempt.ticket = in.ticket;
  attempt.counted = in.counted;
  attempt.relay = in.relay;
  attempt.callback = in.callback;
  attempt.room = hidden_store(in.dest, in.ticket->hash().to_hex());
  attempt.free_space = free_bytes;

  blobs::api::Remote remote = in.store->remote();
  const blobs::HashAndFormat content = in.ticket->hash_and_format();
  FetchSteps steps;
  steps.local = [remote, content] { return local_state(remote, content); };
  // Captured by reference: `attempt` lives in this frame, which stays until the loop awaited below
  // has ended.
  steps.attempt = [&attempt] { return fetch_once(attempt); };
  auto looping = retry_loop(std::move(steps), *in.callback, in.retry_now, *in.clock);
  co_return co_await std::move(looping);
}

asio::awaitable<Outcome<fs::path>> download(const DownloadInputs& in) {
  auto registering = account::receive_as(in.endpoint->id().to_string(), in.ticket->hash().to_hex());
  auto registered = co_await std::move(registering);
  if (!registered) co_return std::unexpected(std::move(registered.error()));

  auto fetching = fetch(in);
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  auto exporting = export_collection(*in.store, in.ticket->hash(), in.dest);
  co_return co_await std::move(exporting);
}

asio::awaitable<Outcome<fs::path>> receive(const blobs::BlobTicket& ticket, const fs::path& dest,
                                           std::shared_ptr<std::atomic<bool>> relay, Notify retry_now,
                                           EventCallback callback, StopSignal stop) {
  const std::string hex = ticket.hash().to_hex();
  auto counting = account::counted_size(hex);
  auto counted = co_await std::move(counting);
  if (!counted) co_return std::unexpected(std::move(counted.error()));

  const fs::path hidden = hidden_store(dest, hex);
  auto loading = blobs::store::fs::FsStore::load(hidden);
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(Error(std::move(loaded.error())));
  // Optional so that this handle can be destroyed before the function ends, which the wait for the
  // store's threads depends on.
  std::optional<blobs::store::fs::FsStore> store(std::move(*loaded));
  // Taken while the handle still exists, since it is needed after the reset.
  std::shared_future<void> store_stopped = store->stopped();

  auto binding = endpoint({});
  auto bound = co_await std::move(binding);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  net::Endpoint ep = std::move(*bound);

  DownloadInputs in;
  in.store = &*store;
  in.endpoint = &ep;
  in.ticket = &ticket;
  in.callback = &callback;
  // No cell from the caller means no relay: the attempts read it at every check.
  in.relay = relay ? std::move(relay) : std::make_shared<std::atomic<bool>>(false);
  in.retry_now = std::move(retry_now);
  in.counted = *counted;
  in.dest = dest;
  auto downloading = download(in);
  auto stopping = stopped_by_user(std::move(stop));
  // Once this returns neither side is running, so nothing uses the pointers in `in` and the
  // teardown may begin.
  Outcome<fs::path> outcome = co_await race(std::move(downloading), std::move(stopping));

  co_await ep.close();
  auto shutting = store->shutdown();
  auto shut = co_await std::move(shutting);
  Outcome<void> shutdown;
  // Kept rather than returned, because which error wins depends on the download's outcome.
  if (!shut) shutdown = std::unexpected(Error(AnyError(std::move(shut.error()))));
  store.reset();

  // The store's threads let go of its files once every handle is gone; only then is the hidden
  // folder removed, so that nothing writes into it afterwards.
  auto ending = [outcome = std::move(outcome), shutdown = std::move(shutdown), hidden, store_stopped]() mutable {
    if (store_stopped.wait_for(kStoreStopWait) != std::future_status::ready)
      log::warn(kLog, "the store in {} has not stopped yet", hidden.string());
    return conclude(std::move(outcome), shutdown, hidden);
  };
  // Both the wait and the folder's removal block, so they run off the coroutine's own thread.
  co_return co_await spawn_blocking(std::move(ending));
}

}  // namespace kivo::transfer
