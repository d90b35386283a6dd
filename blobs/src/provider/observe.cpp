#include "blobs/src/provider/observe.hpp"

#include <optional>
#include <vector>

#include "base/async/select.hpp"
#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "blobs/src/protocol/observe.hpp"

namespace kivo::blobs::provider {

namespace {

log::Target kLog{"oruk_blobs::provider"};

asio::awaitable<io::Result<std::optional<ApplicationErrorCode>>> wait_stopped(SendStream& stream) {
  auto waiting = stream.stopped();
  auto stopped = co_await std::move(waiting);
  co_return stopped;
}

// Follows the store's bitfields until the peer stops reading. `stop` completes when it does.
asio::awaitable<std::expected<void, HandleObserveError>> follow(mpsc::Receiver<Bitfield>& states,
                                                                JoinHandle<io::Result<std::optional<ApplicationErrorCode>>>& stop,
                                                                Bitfield last, ProgressWriter& writer) {
  using Result = std::expected<void, HandleObserveError>;
  for (;;) {
    auto waiting = select(states, stop);
    auto ready = co_await std::move(waiting);
    if (ready.index() == 1) {
      log::debug(kLog, "observer closed");
      co_return Result();
    }
    std::optional<Bitfield> state = std::get<0>(std::move(ready));
    if (!state) co_return std::unexpected(HandleObserveError::stream_closed());
    Bitfield change = Bitfield::diff(last, *state);
    if (change.is_empty()) continue;
    auto sending = send_observe_item(writer, change);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(HandleObserveError::remote_closed(std::move(sent.error())));
    last = std::move(*state);
  }
}

}  // namespace

asio::awaitable<io::Result<void>> send_observe_item(ProgressWriter& writer, const Bitfield& bitfield) {
  ObserveItem item = ObserveItem::from(bitfield);
  std::vector<uint8_t> buffer;
  // The item's exact size and room for its varint length prefix (at most 9 bytes for any length
  // this can have).
  buffer.reserve(compact::encoded_size(item) + 9);
  item.encode_length_prefixed(buffer);
  const uint64_t length = buffer.size();
  auto writing = writer.write_shared(Bytes(std::move(buffer)));
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  writer.context.other_bytes_written += length;
  co_return io::Result<void>();
}

asio::awaitable<std::expected<void, HandleObserveError>> handle_observe_impl(api::Store store, ObserveRequest request,
                                                                            ProgressWriter& writer) {
  using Result = std::expected<void, HandleObserveError>;
  api::proto::ObserveRequest observe{request.hash};
  auto starting = store.blobs().observe_with_opts(observe).stream();
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(HandleObserveError::stream_closed());
  mpsc::Receiver<Bitfield> states = std::move(*started);
  auto receiving = states.recv();
  std::optional<Bitfield> first = co_await std::move(receiving);
  if (!first) co_return std::unexpected(HandleObserveError::stream_closed());
  auto sending = send_observe_item(writer, *first);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(HandleObserveError::remote_closed(std::move(sent.error())));

  // The peer's stop is awaited on a task of its own, interleaved with this one on its strand, so
  // that it can race the store's next state.
  Executor ex = co_await asio::this_coro::executor;
  auto stop = spawn_here(ex, wait_stopped(writer.stream()));
  struct AbortOnExit {
    JoinHandle<io::Result<std::optional<ApplicationErrorCode>>>& task;
    ~AbortOnExit() { task.abort(); }
  } abort_on_exit{stop};
  auto following = follow(states, stop, std::move(*first), writer);
  Result outcome = co_await std::move(following);
  // The waiting task borrows the stream: it must be gone before the stream can be.
  stop.abort();
  auto joining = stop.join();
  static_cast<void>(co_await std::move(joining));
  co_return outcome;
}

}  // namespace kivo::blobs::provider
