// The two downloads callers start (`Remote::fetch`, `Remote::execute_get_with_opts`) and the
// progress object that runs them while it is read.
#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "blobs/src/api/remote.hpp"
#include "blobs/src/util/stream/quic.hpp"

namespace kivo::blobs::api {

namespace {

using get::GetError;
using get::Stats;

using Item = GetProgressItem;

// Delivers the final item; a reader that has gone away is not told.
asio::awaitable<void> finish(mpsc::Sender<Item>& tx, std::expected<Stats, GetError> result) {
  // A success and a failure both become one last item, so a reader can stop at the first Done or
  // Error it meets.
  std::optional<Item> item;
  if (result) item.emplace(Item{Item::Done{std::move(*result)}});
  else item.emplace(Item{Item::Error{std::move(result.error())}});
  auto sending = tx.send(std::move(*item));
  static_cast<void>(co_await std::move(sending));
}

Item progress_item(uint64_t bytes) { return Item{Item::Progress{bytes}}; }
using ItemSink = WithMap<ChannelSenderSink<Item>, Item (*)(uint64_t)>;

// Byte counts and the result share one channel: the transfer writes counts through the sink, and
// the result follows once it has returned.
asio::awaitable<void> run_execute_get(Remote remote, std::shared_ptr<GetStreamPair> connection, GetRequest request,
                                      mpsc::Sender<Item> tx) {
  // The sender is not moved here, because finish still needs it after the sink has done its work.
  ItemSink sink(ChannelSenderSink<Item>(tx), &progress_item);
  auto getting = remote.execute_get_sink(std::move(connection), std::move(request), sink);
  auto result = co_await std::move(getting);
  auto finishing = finish(tx, std::move(result));
  co_await std::move(finishing);
}

// Snapshots the local store first, then asks the peer for the gaps. A failed snapshot, or content
// already held in full, ends here with a final item and leaves the connection unused.
asio::awaitable<void> run_fetch(Remote remote, std::shared_ptr<GetStreamPair> connection, HashAndFormat content,
                                mpsc::Sender<Item> tx) {
  auto checking = remote.local(content);
  auto local = co_await std::move(checking);
  if (!local) {
    auto failing = finish(tx, std::unexpected(GetError::local_failure(std::move(local.error()))));
    co_await std::move(failing);
    co_return;
  }
  if (local->is_complete()) {
    auto finishing = finish(tx, Stats{});
    co_await std::move(finishing);
    co_return;
  }
  // The request comes from the snapshot, so data that reaches the store after it was taken is
  // still asked for.
  auto running = run_execute_get(std::move(remote), std::move(connection), local->missing(), std::move(tx));
  co_await std::move(running);
}

}  // namespace

// ---- GetProgressStream ----

GetProgressStream::GetProgressStream(Download download) : download_(std::move(download)) {
  // A filled tx_ means that the download has not started; start empties it.
  auto [tx, rx] = mpsc::channel<GetProgressItem>(kCapacity);
  tx_.emplace(std::move(tx));
  rx_.emplace(std::move(rx));
}

GetProgressStream& GetProgressStream::operator=(GetProgressStream&& o) noexcept {
  if (this != &o) {
    // The old download must end before its channel is replaced. Without the self check above,
    // assigning a stream to itself would abort its own task.
    task_.abort();
    download_ = std::move(o.download_);
    tx_ = std::move(o.tx_);
    rx_ = std::move(o.rx_);
    task_ = std::move(o.task_);
  }
  return *this;
}

// The download is a part of the reader: without the reader it has no one to report to, and
// whatever it is waiting for (the peer, the store, room for an item) is abandoned at once.
GetProgressStream::~GetProgressStream() { task_.abort(); }

// The sender goes to the task whole, so the channel can close when the task ends and the reader
// sees the end.
void GetProgressStream::start(const Executor& ex) {
  if (!tx_) return;
  auto tx = std::move(*tx_);
  // Moving out of an optional leaves it engaged, so the reset is what stops a second start.
  tx_.reset();
  auto download = std::move(download_);
  task_ = spawn_here(ex, download(std::move(tx)));
}

asio::awaitable<std::optional<GetProgressItem>> GetProgressStream::next() {
  if (!rx_) co_return std::nullopt;
  if (tx_) start(co_await asio::this_coro::executor);
  auto receiving = rx_->recv();
  std::optional<GetProgressItem> item = co_await std::move(receiving);
  co_return item;
}

// Polling has no executor and so never starts the download. Without a receiver it is ready at
// once, with the empty value that marks the end.
std::optional<GetProgressStream::select_type> GetProgressStream::select_poll() {
  if (!rx_) return select_type(std::nullopt);
  return rx_->select_poll();
}

bool GetProgressStream::select_register(kivo::detail::WaitNode& n, const Executor& ex) {
  if (!rx_) return true;
  // Starting has to come before the wait, or the reader would wait on a channel that nothing
  // writes to.
  if (tx_) start(ex);
  return rx_->select_register(n, ex);
}

void GetProgressStream::select_unregister(kivo::detail::WaitNode& n) {
  if (rx_) rx_->select_unregister(n);
}

// ---- GetProgress ----

GetProgressStream GetProgress::stream() && { return GetProgressStream(std::move(download_)); }

namespace {

// Owns the stream, so dropping this operation also aborts the download. Progress items are read
// and passed over.
asio::awaitable<std::expected<Stats, GetError>> just_result(GetProgressStream stream) {
  for (;;) {
    auto reading = stream.next();
    auto item = co_await std::move(reading);
    if (!item) break;
    if (auto* done = item->done()) co_return done->stats;
    if (auto* error = item->error()) co_return std::unexpected(error->error);
  }
  // The download ended without a final item, which counts as a failure and not as empty stats.
  co_return std::unexpected(GetError::local_failure(AnyError::msg("stream closed without result")));
}

}  // namespace

asio::awaitable<std::expected<get::Stats, get::GetError>> GetProgress::complete() && {
  return just_result(std::move(*this).stream());
}

// ---- the downloads ----

GetProgress Remote::fetch(std::shared_ptr<GetStreamPair> connection, HashAndFormat content) const {
  Remote remote(client_);
  // Calling this moves the captures out, so it serves one call. It holds a copy of the client, not
  // this view.
  auto download = [remote, connection = std::move(connection), content](mpsc::Sender<Item> tx) mutable {
    return run_fetch(std::move(remote), std::move(connection), content, std::move(tx));
  };
  return GetProgress(std::move(download));
}

GetProgress Remote::fetch(net::Connection connection, HashAndFormat content) const {
  return fetch(std::make_shared<QuicConnection>(std::move(connection)), content);
}

// Passes the request on as given, without the local check that fetch makes first.
GetProgress Remote::execute_get_with_opts(std::shared_ptr<GetStreamPair> connection, GetRequest request) const {
  Remote remote(client_);
  auto download = [remote, connection = std::move(connection), request = std::move(request)](mpsc::Sender<Item> tx) mutable {
    return run_execute_get(std::move(remote), std::move(connection), std::move(request), std::move(tx));
  };
  return GetProgress(std::move(download));
}

GetProgress Remote::execute_get_with_opts(net::Connection connection, GetRequest request) const {
  return execute_get_with_opts(std::make_shared<QuicConnection>(std::move(connection)), std::move(request));
}

}  // namespace kivo::blobs::api
