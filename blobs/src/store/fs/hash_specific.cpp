#include "blobs/src/store/fs/hash_specific.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/log/log.hpp"
#include "blobs/src/store/fs/export_path.hpp"
#include "blobs/src/store/fs/export_ranges.hpp"
#include "blobs/src/store/fs/export_tree.hpp"
#include "blobs/src/store/fs/import/finish.hpp"

// Every co_await is a statement of its own with its operands built beforehand: g++ 12 destroys
// temporaries inside a co_await expression twice.

namespace kivo::blobs::store::fs {

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

using entity_manager::Active;
using entity_manager::Busy;
using entity_manager::Job;
using entity_manager::SpawnArg;
using entity_manager::main_actor::Overflow;

// Runs `op` inside the span of the operation `name` for `hash`.
asio::awaitable<void> in_span(const char* name, Hash hash, asio::awaitable<void> op) {
  log::Span span = log::info_span(kLog, name, log::kv("hash", hash.fmt_short()));
  auto work = log::instrument(std::move(span), std::move(op));
  co_await std::move(work);
}

// ---- each member: its hash, its operation, and its answer when refused ----

Hash hash_of(const proto::Msg<proto::ObserveRequest>& m) { return m.inner.hash; }
Hash hash_of(const proto::Msg<proto::ExportTreeRequest>& m) { return m.inner.hash; }
Hash hash_of(const proto::Msg<proto::ImportTreeRequest>& m) { return m.inner.hash; }
Hash hash_of(const proto::Msg<proto::ExportPathRequest>& m) { return m.inner.hash; }
Hash hash_of(const proto::Msg<proto::ExportRangesRequest>& m) { return m.inner.hash; }
Hash hash_of(const FinishImportJob& j) { return j.msg.entry.hash; }

asio::awaitable<void> handle(proto::Msg<proto::ObserveRequest> m, HashContext ctx) {
  Hash h = ctx.id;
  return in_span("observe", h, observe(std::move(ctx), std::move(m)));
}
asio::awaitable<void> handle(proto::Msg<proto::ImportTreeRequest> m, HashContext ctx) {
  Hash h = ctx.id;
  return in_span("import_tree", h, import_tree(std::move(ctx), std::move(m)));
}

asio::awaitable<void> handle(proto::Msg<proto::ExportTreeRequest> m, HashContext ctx) {
  Hash h = ctx.id;
  return in_span("export_tree", h, export_tree(std::move(ctx), std::move(m)));
}

asio::awaitable<void> handle(proto::Msg<proto::ExportPathRequest> m, HashContext ctx) {
  Hash h = ctx.id;
  return in_span("export_path", h, export_path(std::move(ctx), std::move(m)));
}

asio::awaitable<void> handle(proto::Msg<proto::ExportRangesRequest> m, HashContext ctx) {
  Hash h = ctx.id;
  return in_span("export_ranges", h, export_ranges(std::move(ctx), std::move(m)));
}

asio::awaitable<void> handle(FinishImportJob j, HashContext ctx) {
  Hash h = ctx.id;
  return in_span("finish_import", h, import::finish_import(std::move(ctx), std::move(j.msg), std::move(j.tag)));
}

asio::awaitable<void> on_error(proto::Msg<proto::ObserveRequest>, io::Error) {
  // Dropping the request ends the observer's stream.
  co_return;
}
asio::awaitable<void> on_error(proto::Msg<proto::ExportTreeRequest> m, io::Error e) {
  tree::EncodedItem item = tree::EncodeError::io(std::move(e));
  auto send = m.tx.send(std::move(item));
  static_cast<void>(co_await std::move(send));
}
asio::awaitable<void> on_error(proto::Msg<proto::ImportTreeRequest> m, io::Error e) {
  { auto items = std::move(m.rx); }  // the producer's next send fails
  static_cast<void>(m.tx.send(std::unexpected(std::move(e))));
  co_return;
}
asio::awaitable<void> on_error(proto::Msg<proto::ExportPathRequest> m, io::Error e) {
  proto::ExportProgressItem item = proto::export_progress::Failed{std::move(e)};
  auto send = m.tx.send(std::move(item));
  static_cast<void>(co_await std::move(send));
}
asio::awaitable<void> on_error(proto::Msg<proto::ExportRangesRequest> m, io::Error e) {
  proto::ExportRangesItem item = proto::export_ranges::Failed{std::move(e)};
  auto send = m.tx.send(std::move(item));
  static_cast<void>(co_await std::move(send));
}
asio::awaitable<void> on_error(FinishImportJob j, io::Error e) {
  { TempTag released = std::move(j.tag); }
  proto::AddProgressItem item = proto::add_progress::Failed{std::move(e)};
  auto send = j.msg.tx.send(std::move(item));
  static_cast<void>(co_await std::move(send));
}

template <class M> asio::awaitable<void> run_member(M member, SpawnArg<EmParams> arg) {
  if (auto* active = std::get_if<Active<EmParams>>(&arg)) {
    auto work = handle(std::move(member), std::move(active->state));
    co_await std::move(work);
    co_return;
  }
  io::Error error = std::holds_alternative<Busy>(arg) ? io::Error(io::ErrorKind::ResourceBusy) : err_entity_dead();
  auto answer = on_error(std::move(member), std::move(error));
  co_await std::move(answer);
}

template <class M> EntityManager::Handover spawn_member(EntityManager& manager, M member, Overflow overflow) {
  Hash hash = hash_of(member);
  // The job's function only builds the coroutine: a capturing coroutine lambda would read its
  // captures after the function object is gone.
  Job<EmParams> job{log::Span::current(), [member = std::move(member)](SpawnArg<EmParams> arg) mutable {
                      return run_member(std::move(member), std::move(arg));
                    }};
  return manager.spawn(hash, std::move(job), overflow);
}

// The chunks a leaf covers, and whether the leaf holds the last chunk of a blob of `size`.
bool holds_last_chunk(uint64_t size, const ChunkRanges& range) {
  return size > 0 && !range.is_empty() && bitfield::is_validated(size, range);
}

}  // namespace

EntityManager::Handover spawn_hash_command(EntityManager& m, proto::Msg<proto::ObserveRequest> msg) {
  return spawn_member(m, std::move(msg), Overflow::Refuse);
}
EntityManager::Handover spawn_hash_command(EntityManager& m, proto::Msg<proto::ExportTreeRequest> msg) {
  return spawn_member(m, std::move(msg), Overflow::Refuse);
}
EntityManager::Handover spawn_hash_command(EntityManager& m, proto::Msg<proto::ImportTreeRequest> msg) {
  return spawn_member(m, std::move(msg), Overflow::Refuse);
}
EntityManager::Handover spawn_hash_command(EntityManager& m, proto::Msg<proto::ExportPathRequest> msg) {
  return spawn_member(m, std::move(msg), Overflow::Refuse);
}
EntityManager::Handover spawn_hash_command(EntityManager& m, proto::Msg<proto::ExportRangesRequest> msg) {
  return spawn_member(m, std::move(msg), Overflow::Refuse);
}
EntityManager::Handover spawn_hash_command(EntityManager& m, FinishImportJob job) {
  // The data of a finished import is already hashed and stored: refusing it for a busy inbox
  // would throw that work away, so it waits for room (outside the loop).
  return spawn_member(m, std::move(job), Overflow::Wait);
}

namespace {

// A batch of a verified import is written once it holds this many bytes of data, or sooner when
// the stream has nothing more queued. One blocking write job per group would cost far more in
// hand-overs than the writing itself.
constexpr size_t kImportBatchBytes = size_t{1} << 20;

bool ends_with_leaf(const std::vector<tree::TreeContentItem>& batch) {
  return !batch.empty() && std::holds_alternative<tree::Leaf>(batch.back());
}

}  // namespace

asio::awaitable<void> import_tree(HashContext ctx, proto::Msg<proto::ImportTreeRequest> msg) {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(msg.inner); }));
  auto loading = load(ctx);
  co_await std::move(loading);
  const uint64_t size = msg.inner.size;
  log::trace(kLog, "importing tree: {} {} bytes", msg.inner.hash.fmt_short(), size);
  std::vector<tree::TreeContentItem> batch;
  size_t batch_bytes = 0;
  ChunkRanges ranges;
  io::Result<void> result;
  // A batch is cut only after a leaf: its groups are whole, each with the parents before it.
  auto flush = [&]() -> asio::awaitable<io::Result<void>> {
    batch_bytes = 0;
    return write_batch(ctx, std::exchange(batch, {}), Bitfield{size, std::exchange(ranges, {})});
  };
  for (;;) {
    std::optional<tree::TreeContentItem> item;
    auto queued = msg.rx.try_recv();
    if (queued) {
      item.emplace(std::move(*queued));
    } else if (queued.error() == mpsc::TryRecvError::Empty) {
      // Nothing waiting: what has come is stored before the wait, up to its last whole group, so
      // that a slow stream's data is on disk (and observable) as it arrives rather than at the
      // end. Parents after the last leaf belong to groups still to come and wait with them.
      auto last_leaf = std::find_if(batch.rbegin(), batch.rend(), [](const tree::TreeContentItem& i) {
        return std::holds_alternative<tree::Leaf>(i);
      });
      if (last_leaf != batch.rend()) {
        std::vector<tree::TreeContentItem> rest(std::make_move_iterator(last_leaf.base()),
                                                std::make_move_iterator(batch.end()));
        batch.erase(last_leaf.base(), batch.end());
        auto write = flush();
        result = co_await std::move(write);
        batch = std::move(rest);
        if (!result) break;
      }
      auto next = msg.rx.recv();
      item = co_await std::move(next);
    }
    if (!item) {
      if (!batch.empty()) {
        auto write = flush();
        result = co_await std::move(write);
      }
      break;
    }
    if (batch_bytes >= kImportBatchBytes && std::holds_alternative<tree::Parent>(*item) && ends_with_leaf(batch)) {
      auto write = flush();
      result = co_await std::move(write);
      if (!result) break;
    }
    if (const auto* leaf = std::get_if<tree::Leaf>(&*item)) {
      ChunkRanges range = chunk_range(*leaf);
      if (holds_last_chunk(size, range) && leaf->offset + leaf->data.size() != size) {
        result = io::fail(io::ErrorKind::InvalidData, "invalid size");
        break;
      }
      ranges |= range;
      batch_bytes += leaf->data.size();
    }
    batch.push_back(std::move(*item));
  }
  // A producer still sending sees its channel closed at once.
  { auto items = std::move(msg.rx); }
  batch.clear();
  if (result) log::trace(kLog, "import_tree done");
  else log::trace(kLog, "import_tree failed: {}", result.error().report());
  static_cast<void>(msg.tx.send(std::move(result)));
}

namespace {

// The bitfield an observer is sent; none once the blob's state cannot say (reset for reuse).
std::optional<Bitfield> observable(TreeFileStorageSubscriber& sub, const TreeFileHandle& handle) {
  bool unloaded = handle.read([](const TreeFileStorage& s) { return s.is<StorageInitial>() || s.is<StorageLoading>(); });
  if (unloaded) return std::nullopt;
  return sub.bitfield();
}

}  // namespace

asio::awaitable<void> observe(HashContext ctx, proto::Msg<proto::ObserveRequest> msg) {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(msg.inner); }));
  auto loading = load(ctx);
  co_await std::move(loading);
  TreeFileStorageSubscriber sub = ctx.state.subscribe();
  std::optional<Bitfield> current = observable(sub, ctx.state);
  if (!current) co_return;
  auto first = msg.tx.send(std::move(*current));
  auto first_sent = co_await std::move(first);
  if (!first_sent) co_return;
  for (;;) {
    auto wait = sub.update_or_closed(msg.tx);
    TreeFileStorageSubscriber::Outcome outcome = co_await std::move(wait);
    if (outcome != TreeFileStorageSubscriber::Outcome::Changed) co_return;
    current = observable(sub, ctx.state);
    if (!current) co_return;
    auto send = msg.tx.send(std::move(*current));
    auto sent = co_await std::move(send);
    if (!sent) co_return;
  }
}

}  // namespace kivo::blobs::store::fs
