/*
 * Carries out one export request: export_path loads the blob's state, runs export_path_impl and
 * turns an error it returns into the last item, Failed. export_path_impl first reduces the
 * database entry to a Source, so that later steps need not look at the entry again, then checks
 * the target, announces the size and takes one of four branches: inline data, copy, move, or
 * external data. The blocking file calls written here go through spawn_blocking. The database is
 * updated only once the target file is in place, and Finished follows that update.
 */
#include "blobs/src/store/fs/export_path.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/rpc/error.hpp"
#include "blobs/src/store/fs/util/reflink_copy.hpp"

// Every co_await is a statement of its own with its operands built beforehand: g++ 12 destroys
// temporaries inside a co_await expression twice.

namespace kivo::blobs::store::fs {

namespace proto = api::proto;

namespace {

log::Target kLog{"oruk_blobs::store::fs"};

// At most this many external locations are recorded per blob.
constexpr size_t kMaxExternalPaths = 8;

io::Error channel_closed() { return rpc::RpcError::send().to_io_error(); }

asio::awaitable<io::Result<void>> send_item(mpsc::Sender<proto::ExportProgressItem>& tx, proto::ExportProgressItem item) {
  auto send = tx.send(std::move(item));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(channel_closed());
  co_return io::Result<void>();
}

// Whether `target` exists and is the same file as any of `locations`.
bool same_file_as_any(const std::filesystem::path& target, const std::vector<std::filesystem::path>& locations) {
  // stat follows symbolic links, so a link to a location counts as the same file, and so does a
  // hard link. A target that does not exist yet matches nothing, and a location that cannot be
  // read is skipped.
  struct stat t;
  if (::stat(target.c_str(), &t) != 0) return false;
  for (const auto& location : locations) {
    struct stat s;
    if (::stat(location.c_str(), &s) == 0 && s.st_dev == t.st_dev && s.st_ino == t.st_ino) return true;
  }
  return false;
}

io::Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The errno value has to reach the caller inside the error, because move_and_record tells a move
  // across file systems (EXDEV) from a real failure by it.
  if (std::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(io::Error::from_errno(errno, "rename " + from.string() + " to " + to.string()));
  return {};
}

// Empty `data` still creates the file, which is how the empty blob is exported.
io::Result<void> write_whole(const std::filesystem::path& target, const Bytes& data) {
  auto file = File::create_truncate(target);
  if (!file) return std::unexpected(std::move(file.error()));
  return file->write_all_at(0, data.span());
}

// Where the blob's bytes are.
struct Source {
  // Set for inline entries and for the empty blob. When it is set, the paths below stay empty and
  // `size` stays 0, so the length must come from the payload.
  std::optional<Bytes> inline_data;
  std::optional<std::filesystem::path> owned;      // the store's data file
  std::vector<std::filesystem::path> external;     // the recorded external paths
  uint64_t size = 0;
  std::optional<OutboardLocation<Bytes>> outboard;  // as stored; none for the empty blob
};

}  // namespace

asio::awaitable<io::Result<void>> move_and_record(std::filesystem::path owned, std::filesystem::path target,
                                                  uint64_t size, CopyProgress progress, RecordMove record) {
  // The lambda takes its own copies of both paths, since `owned` and `target` are needed again
  // below for the copy or for moving back.
  auto move = [from = owned, target] { return rename_file(from, target); };
  io::Result<void> moved = co_await spawn_blocking(std::move(move));
  if (!moved && moved.error().os_error() != EXDEV) co_return std::move(moved);
  if (!moved) {
    // Another file system: the target gets a copy and the store's file stays where it is.
    auto copy = reflink_or_copy_with_progress(owned, target, size, progress);
    auto copied = co_await std::move(copy);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
  }
  // From here on `moved` tells which way the file got there: true after a rename, false after a
  // copy. Only a rename needs undoing, because after a copy the store's file is still where the
  // database says.
  auto recording = record();
  io::Result<void> recorded = co_await std::move(recording);
  if (!recorded && moved) {
    // The database still names the store's own file: put it back there.
    auto move_back = [from = target, to = owned] { return rename_file(from, to); };
    // A failure to move back is only logged; the caller still gets the error of `record`, which is
    // the cause.
    io::Result<void> back = co_await spawn_blocking(std::move(move_back));
    if (!back) log::error(kLog, "failed to move {} back to {}: {}", target.string(), owned.string(), back.error().report());
  }
  co_return std::move(recorded);
}

asio::awaitable<io::Result<void>> export_path_impl(HashContext ctx, const proto::ExportPathRequest& req,
                                                   mpsc::Sender<proto::ExportProgressItem>& tx) {
  // `req` and `tx` are held by reference across every suspension, so the caller must keep both
  // alive until this coroutine ends. export_path does so by owning `msg`.
  const std::filesystem::path& target = req.target;
  if (!target.is_absolute()) co_return io::fail(io::ErrorKind::InvalidInput, "path is not absolute");
  if (target.has_parent_path()) {
    auto make_parents = [parent = target.parent_path()]() -> io::Result<void> {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) return std::unexpected(io::Error::from_errno(ec.value(), "create directory " + parent.string()));
      return {};
    };
    auto made = co_await spawn_blocking(std::move(make_parents));
    if (!made) co_return std::unexpected(std::move(made.error()));
  }

  Source source;
  // The empty blob needs no database entry: its content is known from the hash alone, so this
  // branch cannot end in "no entry found".
  if (ctx.id == Hash::empty()) {
    source.inline_data = Bytes();
  } else {
    meta::Db db = ctx.global->db;
    auto lookup = db.get(ctx.id);
    auto entry = co_await std::move(lookup);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // Two layers: the outer result is a database failure, the inner optional is empty when the
    // hash is unknown.
    if (!*entry) co_return io::fail(io::ErrorKind::NotFound, "no entry found");
    const auto* complete = (*entry)->as_complete();
    if (!complete) co_return io::fail(io::ErrorKind::InvalidInput, "cannot export partial entry");
    source.outboard = complete->outboard_location;
    if (const auto* inline_data = std::get_if<DataInline<Bytes>>(&complete->data_location)) {
      source.inline_data = inline_data->payload;
    } else if (const auto* owned = std::get_if<DataOwned>(&complete->data_location)) {
      source.owned = ctx.global->options->path.data_path(ctx.id);
      source.size = owned->size;
    } else {
      const auto& external = std::get<DataExternal>(complete->data_location);
      source.external = external.paths();
      source.size = external.size();
    }
  }
  log::trace(kLog, "exporting {} to {}", ctx.id.to_hex(), target.string());
  // Only an external entry with an empty path list gets caught here. Past this point a source that
  // is neither inline nor owned has at least one external path, which the front() calls below rely
  // on.
  if (!source.inline_data && !source.owned && source.external.empty())
    co_return io::fail(io::ErrorKind::NotFound, "no external data path");
  // Inline data is already in memory, so truncating the target cannot harm it and the check is not
  // needed.
  if (!source.inline_data) {
    std::vector<std::filesystem::path> locations = source.external;
    if (source.owned) locations.push_back(*source.owned);
    auto check = [target, locations = std::move(locations)] { return same_file_as_any(target, locations); };
    bool onto_itself = co_await spawn_blocking(std::move(check));
    if (onto_itself) co_return io::fail(io::ErrorKind::InvalidInput, "target is a location of the blob's data");
  }

  uint64_t total = source.inline_data ? source.inline_data->size() : source.size;
  // This send waits and its error ends the export, so a requester that has already gone leaves the
  // target file untouched.
  auto sending_size = send_item(tx, proto::export_progress::TotalSize{total});
  auto sent_size = co_await std::move(sending_size);
  if (!sent_size) co_return std::move(sent_size);

  CopyProgress on_piece = [&tx](uint64_t offset) -> io::Result<void> {
    // try_send does not wait, so a slow reader never holds up the copy: when the queue is full
    // this offset is dropped, and the reader must expect gaps. A closed channel is returned as an
    // error instead.
    auto sent = tx.try_send(proto::export_progress::Copying{offset});
    if (sent || sent.error().is_full()) return {};
    return io::fail(io::ErrorKind::BrokenPipe, "export progress receiver dropped");
  };
  meta::Db db = ctx.global->db;

  // Inline data is handled before the mode is looked at: the target is written in either mode and
  // the database entry stays as it is.
  if (source.inline_data) {
    auto write = [target, data = *source.inline_data] { return write_whole(target, data); };
    auto written = co_await spawn_blocking(std::move(write));
    if (!written) co_return std::move(written);
  } else if (req.mode == proto::ExportMode::Copy) {
    const std::filesystem::path& from = source.owned ? *source.owned : source.external.front();
    auto copy = reflink_or_copy_with_progress(from, target, source.size, on_piece);
    auto copied = co_await std::move(copy);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    log::trace(kLog, "exported {} to {}, {}", from.string(), target.string(), debug_name(*copied));
  } else if (source.owned) {
    // The new location is built before the file is touched, so a path that cannot be recorded
    // fails with the store's file still in place.
    auto location = DataExternal::make({target}, source.size);
    if (!location) co_return io::fail(io::ErrorKind::InvalidInput, "path is not valid UTF-8: " + target.string());
    // `outboard` has a value here: only the empty blob leaves it unset, and that one took the
    // inline branch.
    meta::State state = meta::State::complete(std::move(*location), *source.outboard);
    // The state is moved out on the call, hence `mutable`, and a second call would have nothing
    // valid to store.
    RecordMove record = [db, hash = ctx.id, state = std::move(state)]() mutable {
      return db.set(hash, std::move(state));
    };
    auto move = move_and_record(*source.owned, target, source.size, on_piece, std::move(record));
    auto moved = co_await std::move(move);
    if (!moved) co_return std::move(moved);
  } else {
    // The store does not own an external file, so TryReference copies it rather than moving it and
    // keeps the old paths in the list.
    const std::filesystem::path& from = source.external.front();
    auto copy = reflink_or_copy_with_progress(from, target, source.size, on_piece);
    auto copied = co_await std::move(copy);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    log::trace(kLog, "exported {} also to {}, {}", from.string(), target.string(), debug_name(*copied));
    std::vector<std::filesystem::path> paths = std::move(source.external);
    paths.push_back(target);
    // std::unique drops only neighbouring duplicates, so the list is sorted first. The target can
    // already be listed when its file has vanished, as the same-file check then lets it through:
    // {/b, /a} plus /a becomes {/a, /a, /b}, then {/a, /b}.
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.size() > kMaxExternalPaths) paths.resize(kMaxExternalPaths);
    auto location = DataExternal::make(std::move(paths), source.size);
    if (!location) co_return io::fail(io::ErrorKind::InvalidInput, "path is not valid UTF-8: " + target.string());
    meta::State state = meta::State::complete(std::move(*location), *source.outboard);
    auto set = db.set(ctx.id, std::move(state));
    auto recorded = co_await std::move(set);
    if (!recorded) co_return std::move(recorded);
  }

  auto sending_done = send_item(tx, proto::export_progress::Finished{});
  co_return co_await std::move(sending_done);
}

asio::awaitable<void> export_path(HashContext ctx, proto::Msg<proto::ExportPathRequest> msg) {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(msg.inner); }));
  auto loading = load(ctx);
  co_await std::move(loading);
  auto exporting = export_path_impl(ctx, msg.inner, msg.tx);
  io::Result<void> result = co_await std::move(exporting);
  if (result) co_return;
  proto::ExportProgressItem failed = proto::export_progress::Failed{std::move(result.error())};
  // The result is ignored, since a closed channel leaves nobody to tell.
  auto send = msg.tx.send(std::move(failed));
  static_cast<void>(co_await std::move(send));
}

}  // namespace kivo::blobs::store::fs
