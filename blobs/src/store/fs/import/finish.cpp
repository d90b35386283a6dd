#include "blobs/src/store/fs/import/finish.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "blobs/src/store/fs/import/hand_over.hpp"
#include "blobs/src/store/fs/tree_file/storage.hpp"

// Every co_await is a statement of its own with its operands built beforehand: g++ 12 destroys
// temporaries inside a co_await expression twice.

namespace kivo::blobs::store::fs::import {

namespace proto = api::proto;

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

io::Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(io::Error::from_errno(errno, "rename " + from.string() + " to " + to.string()));
  return {};
}

// What the file work of a completion produced: the locations to record and the storage to hand
// to the handle; none of either when the blob was complete already and keeps its files.
struct Placed {
  std::optional<meta::State> state;
  std::optional<CompleteStorage> storage;
};

// Where data that stays where it is lies: in memory (it goes into the database) or in the user's
// own file (referenced, closed here). Not for a temporary file, which has to be moved first.
io::Result<DataLocation<Bytes>> data_in_place(ImportSource::Variant& source) {
  if (auto* mem = std::get_if<MemorySource>(&source)) return DataInline<Bytes>{mem->data};
  auto& external = std::get<ExternalSource>(source);
  auto location = DataExternal::make({external.path}, external.size);
  if (!location) return io::fail(io::ErrorKind::InvalidInput, "path is not valid UTF-8: " + external.path.string());
  external.file = File();
  return DataLocation<Bytes>(std::move(*location));
}

OutboardLocation<Bytes> outboard_in_memory(const Bytes& outboard) {
  if (outboard.empty()) return OutboardNotNeeded{};
  return OutboardInline<Bytes>{outboard};
}

io::Result<File> open_synced(const std::filesystem::path& path, bool durable) {
  auto file = File::open_read(path);
  if (!file) return file;
  if (!durable) return file;
  if (auto r = file->sync_all(); !r) return std::unexpected(std::move(r.error()));
  return file;
}

// The blocking part of a completion: sync, move and open the import's files. Sources and
// outboards in memory need no file work. `was_complete`: the blob's handle is complete already,
// so a failed move is no loss (its own files stay in place) and the import's copies go.
// `durable`: sync the files and the data folder before the database records them (see
// `Options::durable`).
io::Result<Placed> place(ImportEntry entry, const PathOptions& paths, bool durable, bool was_complete) {
  const Hash& hash = entry.hash;
  std::filesystem::path data_path = paths.data_path(hash);
  std::filesystem::path outboard_path = paths.outboard_path(hash);
  bool moved = false;  // a file of ours was renamed into the data folder

  // The data: its location, and the temporary file still to remove if it could not be moved.
  std::optional<DataLocation<Bytes>> data;
  std::optional<std::filesystem::path> stranded_data;
  auto& source = entry.source.value();
  if (!std::holds_alternative<TempFileSource>(source)) {
    auto location = data_in_place(source);
    if (!location) return std::unexpected(std::move(location.error()));
    data.emplace(std::move(*location));
  } else {
    auto& temp = std::get<TempFileSource>(source);
    if (durable) {
      if (auto r = temp.file.sync_all(); !r) return std::unexpected(std::move(r.error()));
    }
    temp.file = File();
    log::trace(kLog, "moving temp file to owned data location: {} -> {}", temp.path.string(), data_path.string());
    if (auto r = rename_file(temp.path, data_path); !r) {
      log::error(kLog, "failed to move temp file {} to owned data location {}: {}", temp.path.string(),
                 data_path.string(), r.error().report());
      if (!was_complete) return std::unexpected(std::move(r.error()));
      stranded_data = temp.path;
    } else {
      moved = true;
    }
    data.emplace(DataOwned{temp.size});
  }

  std::optional<OutboardLocation<Bytes>> outboard;
  std::optional<std::filesystem::path> stranded_outboard;
  if (const auto* mem = entry.outboard.mem()) {
    outboard.emplace(outboard_in_memory(*mem));
  } else {
    const std::filesystem::path& temp = *entry.outboard.file();
    if (auto synced = open_synced(temp, durable); !synced) return std::unexpected(std::move(synced.error()));
    log::trace(kLog, "moving temp file to owned outboard location: {} -> {}", temp.string(), outboard_path.string());
    if (auto r = rename_file(temp, outboard_path); !r) {
      log::error(kLog, "failed to move temp file {} to owned outboard location {}: {}", temp.string(),
                 outboard_path.string(), r.error().report());
      if (!was_complete) return std::unexpected(std::move(r.error()));
      stranded_outboard = temp;
    } else {
      moved = true;
    }
    outboard.emplace(OutboardOwned{});
  }
  if (moved && durable) {
    if (auto r = File::sync_dir(paths.data_dir); !r) return std::unexpected(std::move(r.error()));
  }

  if (stranded_data || stranded_outboard) {
    // The blob keeps the files it has; the import's copies are of no use.
    std::error_code ignored;
    if (stranded_data) std::filesystem::remove(*stranded_data, ignored);
    if (stranded_outboard) std::filesystem::remove(*stranded_outboard, ignored);
    return Placed{};
  }

  std::optional<MemOrFile<Bytes, FixedSize>> data_storage;
  if (const auto* inline_data = std::get_if<DataInline<Bytes>>(&*data)) {
    data_storage.emplace(inline_data->payload);
  } else {
    const auto* external = std::get_if<DataExternal>(&*data);
    std::filesystem::path path = external ? external->paths().front() : data_path;
    uint64_t size = external ? external->size() : std::get<DataOwned>(*data).size;
    auto file = File::open_read(path);
    if (!file) return std::unexpected(std::move(file.error()));
    data_storage.emplace(FixedSize{std::move(*file), size});
  }
  std::optional<MemOrFile<Bytes, File>> outboard_storage;
  if (const auto* inline_ob = std::get_if<OutboardInline<Bytes>>(&*outboard)) {
    outboard_storage.emplace(inline_ob->payload);
  } else if (std::holds_alternative<OutboardNotNeeded>(*outboard)) {
    outboard_storage.emplace(Bytes());
  } else {
    auto file = File::open_read(outboard_path);
    if (!file) return std::unexpected(std::move(file.error()));
    outboard_storage.emplace(std::move(*file));
  }
  return Placed{meta::State::complete(std::move(*data), std::move(*outboard)),
                CompleteStorage{std::move(*data_storage), std::move(*outboard_storage)}};
}

// Data and outboard both in memory: placing them touches no file.
bool all_in_memory(const ImportEntry& entry) {
  return std::holds_alternative<MemorySource>(entry.source.value()) && entry.outboard.mem() != nullptr;
}

}  // namespace

asio::awaitable<io::Result<void>> finish_import_impl(HashContext ctx, ImportEntry entry) {
  if (ctx.id == Hash::empty()) co_return io::Result<void>();
  // A deletion of this hash still waiting for its commit must not remove the files put in place.
  ProtectHandle protect = ctx.global->protect;
  protect.protect(ctx.id, {TreeFilePart::Data, TreeFilePart::Outboard});
  bool was_complete = ctx.state.read([](const TreeFileStorage& s) { return s.is<CompleteStorage>(); });
  std::optional<io::Result<Placed>> placed;
  if (all_in_memory(entry)) {
    // Nothing to sync, move or open: a hop to a blocking thread and back would cost more than
    // the work, and small files are imported by the thousand.
    placed.emplace(place(std::move(entry), ctx.global->options->path, ctx.global->options->durable, was_complete));
  } else {
    auto job = [entry = std::move(entry), paths = ctx.global->options->path, durable = ctx.global->options->durable,
                was_complete]() mutable {
      return place(std::move(entry), paths, durable, was_complete);
    };
    io::Result<Placed> done = co_await spawn_blocking(std::move(job));
    placed.emplace(std::move(done));
  }
  if (!*placed) co_return std::unexpected(std::move(placed->error()));
  if (!(*placed)->state) co_return io::Result<void>();
  ctx.state.complete(std::move(*(*placed)->storage));
  meta::Db db = ctx.global->db;
  auto update = db.update_await(ctx.id, std::move(*(*placed)->state));
  co_return co_await std::move(update);
}

asio::awaitable<void> finish_import(HashContext ctx, FinishImport msg, TempTag tag) {
  log::trace(kLog, "{}", log::lazy([&] { return msg.entry.debug_string(); }));
  auto loading = load(ctx);
  co_await std::move(loading);
  auto finishing = finish_import_impl(ctx, std::move(msg.entry));
  io::Result<void> result = co_await std::move(finishing);
  std::optional<proto::AddProgressItem> answer;
  if (result) {
    answer.emplace(proto::add_progress::Finished{std::move(tag)});
  } else {
    answer.emplace(proto::add_progress::Failed{std::move(result.error())});
    // Released now: the requester gets no tag for a failed import.
    TempTag released = std::move(tag);
  }
  auto send = msg.tx.send(std::move(*answer));
  static_cast<void>(co_await std::move(send));
}

bool completes_in_place(const ImportEntry& entry) {
  return !std::holds_alternative<TempFileSource>(entry.source.value()) && entry.outboard.mem() != nullptr;
}

namespace {

// The last progress item of an in-place completion, sent exactly once from wherever the metadata
// task answers (after its commit, on a blocking thread): at once when the requester's channel has
// room, else from a task that waits for room. A command the metadata task never took (it has
// ended) fails the import with "send update", one it dropped unanswered with "receive update", as
// the worker's own send and wait would.
class InPlaceAnswer {
public:
  InPlaceAnswer(mpsc::Sender<proto::AddProgressItem> tx, TempTag tag, Executor ex,
                std::shared_ptr<std::atomic<bool>> queued)
      : tx_(std::move(tx)), tag_(std::move(tag)), ex_(std::move(ex)), queued_(std::move(queued)) {}
  InPlaceAnswer(InPlaceAnswer&& other) noexcept
      : tx_(std::move(other.tx_)),
        tag_(std::exchange(other.tag_, std::nullopt)),
        ex_(std::move(other.ex_)),
        queued_(std::move(other.queued_)) {}
  InPlaceAnswer& operator=(InPlaceAnswer&&) = delete;
  ~InPlaceAnswer() {
    if (!tag_) return;
    const char* text = queued_->load() ? "receive update" : "send update";
    send(proto::add_progress::Failed{io::Error(io::ErrorKind::Other, text)});
  }

  void operator()(meta::ActorResult<void> committed) {
    if (committed) {
      send(proto::add_progress::Finished{std::move(*tag_)});
    } else {
      send(proto::add_progress::Failed{meta::to_io_error(std::move(committed.error()))});
    }
  }
  // The completion failed before anything was recorded.
  void fail(io::Error error) { send(proto::add_progress::Failed{std::move(error)}); }

private:
  void send(proto::AddProgressItem item) {
    // Released now when not handed over: the requester gets no tag for a failed import.
    std::optional<TempTag> released = std::exchange(tag_, std::nullopt);
    auto sent = tx_.try_send(std::move(item));
    if (sent || !sent.error().is_full()) return;
    spawn(ex_, send_progress_task(std::move(tx_), std::move(sent.error().value)));
  }

  mpsc::Sender<proto::AddProgressItem> tx_;
  std::optional<TempTag> tag_;  // none once answered (or moved from)
  Executor ex_;
  std::shared_ptr<std::atomic<bool>> queued_;  // the command is on the metadata channel
};

}  // namespace

asio::awaitable<void> finish_import_in_place(const TaskContext& task, FinishImport msg, TempTag tag, Executor ex) {
  const Hash hash = msg.entry.hash;
  log::trace(kLog, "{} (in place)", log::lazy([&] { return msg.entry.debug_string(); }));
  // As on the worker: a deletion of this hash still waiting for its commit keeps its hands off.
  ProtectHandle protect = task.protect;
  protect.protect(hash, {TreeFilePart::Data, TreeFilePart::Outboard});
  auto queued = std::make_shared<std::atomic<bool>>(true);
  InPlaceAnswer answer(std::move(msg.tx), std::move(tag), std::move(ex), queued);
  auto data = data_in_place(msg.entry.source.value());
  if (!data) {
    // Answered without waiting: a requester that does not read must not stall the command loop.
    answer.fail(std::move(data.error()));
    co_return;
  }
  meta::State state = meta::State::complete(std::move(*data), outboard_in_memory(*msg.entry.outboard.mem()));
  meta::Command cmd = meta::ReadWriteCommand(
      meta::Update{hash, std::move(state), meta::Reply<meta::ActorResult<void>>(std::move(answer))});
  mpsc::Sender<meta::Command> db = task.db.sender();
  auto sending = db.send(std::move(cmd));
  auto sent = co_await std::move(sending);
  // Refused, the command comes back in `sent` and its answer goes when that is dropped.
  if (!sent) queued->store(false);
}

}  // namespace kivo::blobs::store::fs::import
