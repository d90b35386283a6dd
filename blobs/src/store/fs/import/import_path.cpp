#include "blobs/src/store/fs/import/import_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "base/log/log.hpp"
#include "blobs/src/store/fs/import/hand_over.hpp"
#include "blobs/src/store/fs/import/outboard.hpp"
#include "blobs/src/store/fs/util/reflink_copy.hpp"

namespace kivo::blobs::store::fs::import {

namespace proto = api::proto;

namespace {

log::Target kLog{"oruk_blobs::store::fs::import"};

io::Error not_a_file() { return io::Error(io::ErrorKind::InvalidInput, "path is not a file or symlink"); }

// Refuses anything but a regular file before it is opened: opening a FIFO waits for a writer.
io::Result<void> check_path(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(not_a_file());
  if (S_ISREG(st.st_mode)) return {};
  if (!S_ISLNK(st.st_mode)) return std::unexpected(not_a_file());
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(io::Error::from_errno(errno, "stat " + path.string()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_a_file());
  return {};
}

struct OpenedFile {
  File file;
  uint64_t size;
};

// Everything before the first progress item: the path's checks and the open.
io::Result<OpenedFile> open_checked(const std::filesystem::path& path) {
  if (!path.is_absolute()) return io::fail(io::ErrorKind::InvalidInput, "path must be absolute");
  if (auto checked = check_path(path); !checked) return std::unexpected(std::move(checked.error()));
  // The path may have changed since it was checked: the opened file is what counts, and a FIFO
  // swapped in meanwhile must not block the open.
  uint64_t size = 0;
  auto opened = File::open_read_regular(path, not_a_file(), &size);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return OpenedFile{std::move(*opened), size};
}

}  // namespace

asio::awaitable<io::Result<ImportEntry>> import_path_impl(const proto::ImportPathRequest& req,
                                                          mpsc::Sender<proto::AddProgressItem>& tx,
                                                          const Options& options) {
  const std::filesystem::path& path = req.path;
  auto opened = open_checked(path);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  File file = std::move(opened->file);
  const uint64_t size = opened->size;

  // A small file is read before its size is reported, so that its first items (size, copied,
  // hashed) go out together and wake the requester once rather than once each.
  std::optional<io::Result<void>> read;
  std::vector<uint8_t> bytes;
  if (size <= options.inline_.max_inline_data) {
    bytes.resize(static_cast<size_t>(size));
    read.emplace(file.read_exact_at(0, bytes));
  }

  proto::AddProgressItem total = proto::add_progress::TotalSize{size};
  auto sent_size = co_await send_progress(tx, std::move(total));
  if (!sent_size) co_return std::unexpected(std::move(sent_size.error()));

  std::optional<ImportSource> source;
  if (read) {
    if (!*read) co_return std::unexpected(std::move(read->error()));
    proto::AddProgressItem copied = proto::add_progress::Copied{};
    auto sent = co_await send_progress(tx, std::move(copied));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    source.emplace(MemorySource{Bytes(std::move(bytes))});
  } else if (req.mode == proto::ImportMode::TryReference) {
    source.emplace(ExternalSource{path, std::move(file), size});
  } else {
    std::filesystem::path temp = options.path.temp_file_name();
    CopyProgress on_piece = [&tx](uint64_t offset) { return offer_progress(tx, proto::add_progress::Copying{offset}); };
    auto copy = reflink_or_copy_with_progress(file, temp, size, on_piece);
    auto copied = co_await std::move(copy);
    if (!copied) co_return std::unexpected(std::move(copied.error()));
    log::trace(kLog, "imported {} to {}, {}", path.string(), temp.string(), debug_name(*copied));
    auto reopened = File::open_read(temp);
    if (!reopened) co_return std::unexpected(std::move(reopened.error()));
    proto::AddProgressItem done = proto::add_progress::Copied{};
    auto sent = co_await send_progress(tx, std::move(done));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    source.emplace(TempFileSource{std::move(temp), std::move(*reopened), size});
  }
  auto hashing = hash_import(std::move(*source), req.format, req.scope, options, tx, req.hash_threads);
  io::Result<ImportEntry> hashed = co_await std::move(hashing);
  co_return hashed;
}

std::optional<io::Result<ImportEntry>> import_small_file_now(const proto::ImportPathRequest& req,
                                                           mpsc::Sender<proto::AddProgressItem>& tx,
                                                           const Options& options) {
  // Only the store's side sends on `tx`, so room seen here stays until the last item.
  if (tx.capacity() < kSmallFileItems) return std::nullopt;
  auto opened = open_checked(req.path);
  if (!opened || opened->size > options.inline_.max_inline_data) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(opened->size));
  if (!opened->file.read_exact_at(0, bytes)) return std::nullopt;
  opened->file = File();

  // The requester wakes for these with the last item, which the commit sends moments later.
  if (!tx.try_send_unwoken(proto::add_progress::TotalSize{opened->size}) ||
      !tx.try_send_unwoken(proto::add_progress::Copied{}))
    return std::unexpected(progress_closed());
  ImportSource source(MemorySource{Bytes(std::move(bytes))});
  return compute_outboard(std::move(source), req.format, req.scope, options, tx, ProgressWake::Later);
}

namespace {

asio::awaitable<void> run_import_path(proto::Msg<proto::ImportPathRequest> msg, std::shared_ptr<const TaskContext> ctx) {
  auto run = import_path_impl(msg.inner, msg.tx, *ctx->options);
  io::Result<ImportEntry> result = co_await std::move(run);
  auto done = hand_over(std::move(result), std::move(msg.tx), std::move(msg.span), ctx->internal);
  co_await std::move(done);
}

}  // namespace

asio::awaitable<void> import_path(proto::Msg<proto::ImportPathRequest> msg, std::shared_ptr<const TaskContext> ctx) {
  log::Span span = log::info_span(kLog, "import_path", log::kv("path", msg.inner.path.string()));
  auto run = log::instrument(std::move(span), run_import_path(std::move(msg), std::move(ctx)));
  co_await std::move(run);
}

}  // namespace kivo::blobs::store::fs::import
