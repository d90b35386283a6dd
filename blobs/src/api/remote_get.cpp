// One get request over a connection, written into the store as it verifies: `execute_get_sink`
// walks the fetch state machine and hands every blob's verified items to the store's import.
#include <algorithm>
#include <deque>

#include "base/error_chain.hpp"
#include "base/log/log.hpp"
#include "blobs/src/api/remote.hpp"

namespace kivo::blobs::api {

namespace {

using get::GetError;
using get::Stats;
namespace fsm = get::fsm;

log::Target kLog{"oruk_blobs::api::remote"};

using GetResult = std::expected<Stats, GetError>;
using BlobResult = std::expected<fsm::AtEndBlob, GetError>;

GetError local_failure(io::Error error, std::string_view context) {
  return GetError::local_failure(kivo::Error(AnyError(std::move(error))).context(std::string(context)).any());
}

// The store refused the data (a full disk, a read-only folder, a damaged entry): the store's own
// error with its OS cause, so that the user reads why.
GetError store_failure(io::Error error) {
  return GetError::local_failure(AnyError(RequestError::from_io_error(std::move(error))));
}

// Waits for the import's one-shot reply once its item channel is closed. The reply, not the
// state of the channel, says whether the store kept what it was given.
asio::awaitable<std::expected<void, GetError>> import_outcome(oneshot::Receiver<io::Result<void>>& reply) {
  auto receiving = reply.recv();
  auto answer = co_await std::move(receiving);
  if (!answer) co_return std::unexpected(GetError::local_failure(
      kivo::Error(AnyError(std::move(answer.error()))).context("error reading from import stream").any()));
  if (!*answer) co_return std::unexpected(store_failure(std::move(answer->error())));
  co_return std::expected<void, GetError>();
}

// The replies of imports whose items are all handed over. The store commits the entries of
// several blobs together when their imports overlap, so the get does not wait for each reply
// before it reads the next blob; it waits for all of them before it reports anything, and a
// store failure among them is the get's outcome. At most `kMaxPending` are left open.
class PendingImports {
public:
  static constexpr size_t kMaxPending = 64;

  // Adds a reply; waits for the oldest when too many are open.
  asio::awaitable<std::expected<void, GetError>> push(oneshot::Receiver<io::Result<void>> reply) {
    replies_.push_back(std::move(reply));
    if (replies_.size() <= kMaxPending) co_return std::expected<void, GetError>();
    auto oldest = std::move(replies_.front());
    replies_.pop_front();
    auto waiting = import_outcome(oldest);
    auto stored = co_await std::move(waiting);
    co_return stored;
  }
  // Waits for every open reply; the first failure, after all have answered.
  asio::awaitable<std::expected<void, GetError>> settle() {
    std::expected<void, GetError> first;
    while (!replies_.empty()) {
      auto reply = std::move(replies_.front());
      replies_.pop_front();
      auto waiting = import_outcome(reply);
      auto stored = co_await std::move(waiting);
      if (!stored && first) first = std::move(stored);
    }
    co_return first;
  }
  // `outcome`, unless an open import failed: the store's failure is decisive.
  template <class T> asio::awaitable<std::expected<T, GetError>> settle_with(std::expected<T, GetError> outcome) {
    auto settling = settle();
    auto stored = co_await std::move(settling);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return outcome;
  }

private:
  std::deque<oneshot::Receiver<io::Result<void>>> replies_;
};

// One blob: its header, then its verified items into the store. Whatever the stream does, the
// store's reply decides first: a store failure is reported as such even when the stream broke
// off or the item channel closed at the same moment.
asio::awaitable<BlobResult> get_blob_ranges_impl(fsm::AtBlobHeader header, Hash hash, StoreClient client,
                                                 ProgressSink& sink, PendingImports& pending) {
  auto reading_header = std::move(header).next();
  auto read = co_await std::move(reading_header);
  if (!read) co_return std::unexpected(GetError(std::move(read.error())));
  const uint64_t size = read->second;
  std::optional<fsm::AtBlobContent> content;
  content.emplace(std::move(read->first));
  if (size == 0) {
    if (hash != Hash::empty()) co_return std::unexpected(GetError(fsm::DecodeError::leaf_hash_mismatch(ChunkNum(0))));
    // Nothing to store: the empty blob is always present.
    auto draining = std::move(*content).drain();
    auto drained = co_await std::move(draining);
    if (!drained) co_return std::unexpected(GetError(std::move(drained.error())));
    co_return std::move(*drained);
  }
  const size_t buffer = get_buffer_size(size);
  log::trace(kLog, "get blob size={} buffer_size={}", size, buffer);
  // The size is the peer's claim; the store takes it as such and sets aside nothing for it, and
  // the first item that does not verify against the hash ends the blob.
  auto starting = Blobs(std::move(client)).import_tree(hash, size, buffer);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(GetError::local_failure(AnyError(std::move(started.error()))));
  auto [items, reply] = std::move(*started);

  for (;;) {
    auto stepping = std::move(*content).next();
    fsm::BlobContentNext next = co_await std::move(stepping);
    if (auto* end = std::get_if<fsm::AtEndBlob>(&next)) {
      fsm::AtEndBlob done = std::move(*end);
      { auto closing = std::move(items); }
      auto handing = pending.push(std::move(reply));
      auto stored = co_await std::move(handing);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      co_return std::move(done);
    }
    auto& more = std::get<fsm::BlobContentMore>(next);
    if (!more.item) {
      GetError decode(std::move(more.item.error()));
      { auto closing = std::move(items); }
      auto waiting = import_outcome(reply);
      auto stored = co_await std::move(waiting);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      co_return std::unexpected(std::move(decode));
    }
    auto reporting = sink.send(more.next.counters().payload_bytes_read);
    auto reported = co_await std::move(reporting);
    if (!reported) co_return std::unexpected(GetError::local_failure(std::move(reported.error())));
    auto sending = items.send(std::move(*more.item));
    auto sent = co_await std::move(sending);
    if (!sent) {
      // The store stopped taking items: only after a failure, which its reply carries.
      auto waiting = import_outcome(reply);
      auto stored = co_await std::move(waiting);
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      co_return std::unexpected(GetError::rpc_send(AnyError(rpc::RpcError::send())));
    }
    content.emplace(std::move(more.next));
  }
}

// The root's hash sequence as the store holds it, read once per get.
asio::awaitable<std::expected<HashSeq, GetError>> local_hash_seq(StoreClient client, Hash root) {
  proto::ExportTreeRequest req{root, ChunkRanges::all()};
  auto reading = Blobs(std::move(client)).export_tree_with_opts(std::move(req), 32).data_to_bytes();
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(GetError::local_failure(AnyError(std::move(bytes.error()))));
  auto seq = HashSeq::try_from(std::move(*bytes));
  if (!seq) co_return std::unexpected(GetError::bad_request(AnyError::msg("invalid hash sequence")));
  co_return std::move(*seq);
}

asio::awaitable<GetResult> run_get_blobs(StoreClient client, std::shared_ptr<GetStreamPair> connection,
                                         GetRequest request, ProgressSink& sink, PendingImports& pending) {
  const Hash root = request.hash;
  const auto start = fsm::Clock::now();
  auto opening = connection->open_stream_pair();
  auto streams = co_await std::move(opening);
  if (!streams) co_return std::unexpected(local_failure(std::move(streams.error()), "failed to open stream pair"));
  log::trace(kLog, "Getting header");
  fsm::AtConnected connected(std::move(*streams), std::move(request), {}, start);
  auto sending = std::move(connected).next();
  auto first = co_await std::move(sending);
  if (!first) co_return std::unexpected(GetError(std::move(first.error())));

  std::optional<fsm::AtStartChild> child;
  std::optional<fsm::AtClosing> closing;
  if (auto* at_root = std::get_if<fsm::AtStartRoot>(&*first)) {
    auto getting = get_blob_ranges_impl(std::move(*at_root).next(), root, client, sink, pending);
    auto end = co_await std::move(getting);
    if (!end) co_return std::unexpected(std::move(end.error()));
    auto after = std::move(*end).next();
    if (auto* c = std::get_if<fsm::AtStartChild>(&after)) child.emplace(std::move(*c));
    else closing.emplace(std::get<fsm::AtClosing>(std::move(after)));
  } else if (auto* c = std::get_if<fsm::AtStartChild>(&*first)) {
    child.emplace(std::move(*c));
  } else {
    closing.emplace(std::get<fsm::AtClosing>(std::move(*first)));
  }

  if (child) {
    // The children are named by the root as the store holds it, so the root must be in first.
    auto settling = pending.settle();
    auto settled = co_await std::move(settling);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    auto reading = local_hash_seq(client, root);
    auto children = co_await std::move(reading);
    if (!children) co_return std::unexpected(std::move(children.error()));
    while (child) {
      auto hash = children->get(child->child_index());
      if (!hash) {
        // The request reaches past the end of the sequence (an open-ended request does).
        closing.emplace(std::move(*child).finish());
        break;
      }
      log::trace(kLog, "getting child {} {}", child->child_index(), hash->fmt_short());
      auto header = std::move(*child).next(*hash);
      child.reset();
      auto getting = get_blob_ranges_impl(std::move(header), *hash, client, sink, pending);
      auto end = co_await std::move(getting);
      if (!end) co_return std::unexpected(std::move(end.error()));
      auto after = std::move(*end).next();
      if (auto* c = std::get_if<fsm::AtStartChild>(&after)) child.emplace(std::move(*c));
      else closing.emplace(std::get<fsm::AtClosing>(std::move(after)));
    }
  }

  auto finishing = std::move(*closing).next();
  auto stats = co_await std::move(finishing);
  if (!stats) co_return std::unexpected(GetError(std::move(stats.error())));
  co_return std::move(*stats);
}

asio::awaitable<GetResult> run_get(StoreClient client, std::shared_ptr<GetStreamPair> connection, GetRequest request,
                                   ProgressSink& sink) {
  PendingImports pending;
  auto running = run_get_blobs(std::move(client), std::move(connection), std::move(request), sink, pending);
  GetResult result = co_await std::move(running);
  auto settling = pending.settle_with(std::move(result));
  GetResult settled = co_await std::move(settling);
  if (settled) log::trace(kLog, "get hash seq done stats={}", settled->debug_string());
  co_return settled;
}

}  // namespace

size_t get_buffer_size(uint64_t size) { return static_cast<size_t>(std::min<uint64_t>(size >> 14, 62) + 2); }

asio::awaitable<std::expected<get::Stats, get::GetError>> Remote::execute_get_sink(
    std::shared_ptr<GetStreamPair> connection, GetRequest request, ProgressSink& sink) const {
  return run_get(client_, std::move(connection), std::move(request), sink);
}

}  // namespace kivo::blobs::api
