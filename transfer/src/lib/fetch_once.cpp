#include "transfer/src/lib/fetch_once.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/mpsc.hpp"
#include "base/async/sleep.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "blobs/src/api/remote.hpp"
#include "blobs/src/get/request.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/util/stream/quic.hpp"
#include "transfer/src/account/client.hpp"
#include "transfer/src/lib/bytes_below.hpp"
#include "transfer/src/lib/download_plan.hpp"
#include "transfer/src/lib/errors.hpp"
#include "transfer/src/lib/free_space.hpp"
#include "transfer/src/lib/path_checks.hpp"
#include "transfer/src/lib/peer_close.hpp"
#include "transfer/src/lib/permanent.hpp"
#include "transfer/src/lib/printable.hpp"
#include "transfer/src/lib/race.hpp"
#include "transfer/src/lib/received_collection.hpp"

namespace kivo::transfer {

namespace {

log::Target kLog{"kivo_transfer::receive"};

using blobs::GetProgressItem;
using blobs::GetRequest;

struct PartItem {
  size_t part = 0;
  GetProgressItem item;
};

// Reads one part's progress into the merge channel. A stream that ends without its last item
// counts as a failure, so that an attempt only succeeds when every part said it completed.
asio::awaitable<void> read_part(size_t part, blobs::GetProgressStream stream, mpsc::Sender<PartItem> out) {
  for (;;) {
    std::optional<GetProgressItem> item = co_await stream.next();
    if (!item) break;
    const bool last = !item->progress();
    PartItem tagged{part, std::move(*item)};
    auto sending = out.send(std::move(tagged));
    auto sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
  GetProgressItem cut{GetProgressItem::Error{blobs::get::GetError::local_failure(
      AnyError::msg("the download of a part ended without a result"))}};
  PartItem tagged{part, std::move(cut)};
  auto sending = out.send(std::move(tagged));
  static_cast<void>(co_await std::move(sending));
}

// The bytes of file data the parts ask for.
uint64_t planned_bytes(const std::vector<GetRequest>& parts, const std::vector<uint64_t>& sizes) {
  uint64_t total = 0;
  for (const GetRequest& part : parts) {
    auto walk = part.ranges.iter_non_empty_infinite();
    for (;;) {
      auto next = walk.next();
      if (!next) break;
      if (next->index > sizes.size()) break;  // a plan never asks past the last child
      if (next->index == 0) continue;
      const uint64_t bytes = bytes_below(*next->ranges, sizes[next->index - 1]);
      total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes;
    }
  }
  return total;
}

// Steps 5 to 10: sizes, the count check, the root, the plan and the parts.
asio::awaitable<Outcome<void>> transfer(const AttemptInputs& in, net::Connection connection) {
  const blobs::Hash root = in.ticket->hash();
  blobs::api::Remote remote = in.store->remote();

  auto stream_pair = std::make_shared<blobs::QuicConnection>(connection);
  auto asking_sizes =
      blobs::get::request::get_hash_seq_and_sizes(stream_pair, root, blobs::get::request::kMaxHashSeqSize);
  auto sized = co_await std::move(asking_sizes);
  if (!sized) co_return std::unexpected(Error(std::move(sized.error())));
  const std::vector<uint64_t>& sizes = *sized->sizes;

  uint64_t total = 0;
  for (uint64_t s : sizes) total = s > UINT64_MAX - total ? UINT64_MAX : total + s;
  const uint64_t files = sizes.empty() ? 0 : sizes.size() - 1;
  const uint64_t names = sizes.empty() ? 0 : sizes[0];
  // The files must fit what the service counted, and the names what that many files need: the
  // sender cannot make us download or keep more than the share it registered.
  if (total - names > in.counted) co_return std::unexpected(Error(account::NotCounted()));
  if (auto checked = check_names_size(names, files); !checked)
    co_return std::unexpected(permanent(std::move(checked.error())));

  auto fetching_root = remote.fetch(connection, blobs::HashAndFormat::raw(root));
  auto root_fetched = co_await std::move(fetching_root).complete();
  if (!root_fetched) co_return std::unexpected(Error(std::move(root_fetched.error())));

  auto asking_local = remote.local(in.ticket->hash_and_format());
  auto info = co_await std::move(asking_local);
  if (!info) co_return std::unexpected(Error(std::move(info.error())));
  const uint64_t local = info->local_bytes();
  std::vector<GetRequest> parts = split(info->missing(), sizes, kParts);
  if (parts.empty()) co_return Outcome<void>();

  const uint64_t missing = planned_bytes(parts, sizes);
  auto free = in.free_space ? in.free_space(in.room) : free_bytes(in.room);
  if (free) {
    if (auto room = check_free_space(in.room, missing, *free); !room) co_return std::unexpected(std::move(room.error()));
  } else {
    // A file system that cannot tell is no reason to refuse: the download then finds out.
    log::debug(kLog, "cannot tell the free space: {}", printable(free.error().report()));
  }

  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = mpsc::channel<PartItem>(64);
  // The parts run inside this task, on its strand: each item then reaches the merge without waking
  // another thread, which measured faster than a strand per part (the store verifies and writes
  // on its own runtime either way), and much faster on a runtime with many threads.
  FutureSet<void> readers(ex);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto stream = remote.execute_get_with_opts(connection, std::move(parts[i])).stream();
    readers.spawn(read_part(i, std::move(stream), tx));
  }
  tx = mpsc::Sender<PartItem>();  // the readers hold the only senders: the channel ends with them

  std::vector<uint64_t> received(parts.size(), 0);
  for (;;) {
    std::optional<PartItem> next = co_await rx.recv();
    if (!next) break;
    if (const auto* progress = next->item.progress()) {
      received[next->part] = progress->bytes;
      uint64_t done = local;
      for (uint64_t r : received) done = r > UINT64_MAX - done ? UINT64_MAX : done + r;
      event::Progress report;
      report.done = std::min(done, total);
      report.total = total;
      report.files = files;
      (*in.callback)(Event(report));
    } else if (const auto* failed = next->item.error()) {
      co_return std::unexpected(Error(failed->error));  // dropping the readers stops the other parts
    }
  }
  co_return Outcome<void>();
}

// Steps 3 and 4 on a live connection: wait for a usable path, then transfer under the path guard.
asio::awaitable<Outcome<void>> guarded(const AttemptInputs& in, net::Connection connection) {
  std::shared_ptr<std::atomic<bool>> relay = in.relay;
  auto usable = [connection, relay] { return may_send(connection, *relay); };
  auto waiting = until(usable);
  auto waited = co_await timeout(kDirectPathWait, std::move(waiting));
  if (!waited) co_return std::unexpected(Error(NoDirectPath()));

  auto unusable = [connection, relay] { return !may_send(connection, *relay); };
  auto guard = [](std::function<bool()> lost) -> asio::awaitable<Outcome<void>> {
    co_await until(std::move(lost));
    co_return std::unexpected(Error(NoDirectPath()));
  };
  auto guarding = guard(unusable);
  auto transferring = transfer(in, connection);
  auto raced = co_await race(std::move(transferring), std::move(guarding));
  co_return raced;
}

asio::awaitable<Outcome<void>> watch_paths(net::Connection connection, const EventCallback* callback) {
  auto report = [callback](bool direct) {
    event::Path path;
    path.direct = direct;
    (*callback)(Event(path));
  };
  co_await report_paths(std::move(connection), report);
  co_return Outcome<void>();  // not reached: the watch never ends by itself
}

}  // namespace

asio::awaitable<Outcome<void>> fetch_once(const AttemptInputs& in) {
  auto connecting = in.endpoint->connect(in.ticket->addr(), std::string(blobs::kAlpn));
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // A sender may refuse us as soon as the handshake is done, before the dial has returned.
    if (auto refused = refusal(connected.error())) co_return std::unexpected(std::move(*refused));
    co_return std::unexpected(Error(std::move(connected.error())));
  }
  net::Connection connection = std::move(*connected);

  auto working = guarded(in, connection);
  auto watching = watch_paths(connection, in.callback);
  Outcome<void> outcome = co_await race(std::move(working), std::move(watching));

  // The sender's refusal wins over whatever failure (or success) its close caused on our side.
  if (auto refused = refusal(connection.close_reason())) {
    if (!outcome) log::debug(kLog, "the sender refused us; the attempt had ended with: {}", printable(outcome.error().report()));
    co_return std::unexpected(std::move(*refused));
  }
  if (!outcome) {
    if (auto changed = data_changed(outcome.error())) {
      log::debug(kLog, "the sender's data failed its check: {}", printable(outcome.error().report()));
      co_return std::unexpected(std::move(*changed));
    }
  }
  co_return outcome;
}

}  // namespace kivo::transfer
