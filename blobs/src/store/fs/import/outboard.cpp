/*
 * Hashes an import's bytes in one pass that also writes the outboard, then bundles both with the
 * source into an entry. hash_import chooses the thread: small in-memory data is hashed right away,
 * and the rest goes through a job on a blocking thread. Both routes end in compute_outboard, which
 * picks a memory or file target by the outboard's size and passes it to the hashing helper with an
 * OutboardProgress. An error from that sink ends the pass like a read or write error.
 */
#include "blobs/src/store/fs/import/outboard.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "blobs/src/store/fs/import/hand_over.hpp"
#include "blobs/src/util/outboard_with_progress.hpp"
#include "tree/src/io/outboard.hpp"

namespace kivo::blobs::store::fs::import {

namespace proto = api::proto;

namespace {

log::Target kLog{"oruk_blobs::store::fs::import"};

// Hashing on several threads builds the whole outboard in memory before writing it: up to
// 128 MiB, the outboard of a 32 GiB file. Larger files hash on one thread, outboard streamed.
constexpr uint64_t kMaxThreadedOutboard = uint64_t{128} << 20;

}  // namespace

std::expected<void, io::Error> OutboardProgress::send(tree::ChunkNum chunk) {
  return offer_progress(tx_, proto::add_progress::Hashing{chunk.to_bytes()}, wake_);
}

io::Result<ImportEntry> compute_outboard(ImportSource source, BlobFormat format, Scope scope, const Options& options,
                                         mpsc::Sender<proto::AddProgressItem>& tx, ProgressWake wake,
                                         unsigned hash_threads) {
  // Taken before the source is moved into the entry at the end; the outboard's size and the length
  // of a file's pass both follow from it.
  const uint64_t size = source.size();
  const uint64_t outboard_size = raw_outboard_size(size);

  std::vector<uint8_t> mem_outboard;
  std::optional<tree::VecOutboardWriter> mem_writer;
  std::optional<std::filesystem::path> outboard_path;
  File outboard_file;
  std::optional<tree::FdOutboardWriter> file_writer;
  // Points into whichever optional writer is filled below, so both writers and what they write to
  // are declared at function level and outlive the pass.
  tree::OutboardWriter* target;
  if (outboard_size <= options.inline_.max_inline_outboard) {
    log::trace(kLog, "Creating outboard in memory");
    mem_outboard.reserve(static_cast<size_t>(outboard_size));
    target = &mem_writer.emplace(mem_outboard);
  } else {
    outboard_path = options.path.temp_file_name();
    log::trace(kLog, "Creating outboard file in {}", outboard_path->string());
    auto created = File::create_truncate(*outboard_path);
    if (!created) return std::unexpected(std::move(created.error()));
    outboard_file = std::move(*created);
    target = &file_writer.emplace(outboard_file.fd());
  }

  // Only the file branch below uses the thread count; a memory source is hashed on this thread
  // whatever was asked for.
  if (outboard_size > kMaxThreadedOutboard) hash_threads = 1;
  OutboardProgress progress(tx, wake);
  // File sources are read with positional reads from offset 0, so where the file's position was
  // left (a spilled stream leaves it at the end) does not matter.
  auto pass = std::visit(
      [&](const auto& s) -> blobs::util::InitOutboardResult<io::Error> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, MemorySource>) {
          return blobs::util::init_outboard(s.data.span(), *target, progress);
        } else {
          tree::FdReadAt reader(s.file.fd());
          return blobs::util::init_outboard_parallel(reader, size, *target, progress, hash_threads);
        }
      },
      source.value());
  // The result is nested, so both layers must be checked before the hash is read.
  if (!pass) return std::unexpected(std::move(pass.error()));
  if (!*pass) return std::unexpected(std::move(pass->error()));

  MemOrFile<Bytes, std::filesystem::path> outboard = Bytes();
  if (outboard_path) {
    outboard_file = File();  // closed: the entry names the outboard by its path
    // An empty outboard keeps the default empty Bytes.
    outboard = std::move(*outboard_path);
  } else if (!mem_outboard.empty()) {
    outboard = Bytes(std::move(mem_outboard));
  }
  return ImportEntry{Hash(pass->value().bytes), format, scope, std::move(source), std::move(outboard)};
}

asio::awaitable<io::Result<ImportEntry>> hash_import(ImportSource source, BlobFormat format, Scope scope,
                                                     const Options& options,
                                                     mpsc::Sender<proto::AddProgressItem>& tx,
                                                     unsigned hash_threads) {
  // Both conditions matter: a file source goes to a blocking thread however small it is, and so do
  // in-memory bytes above the limit.
  if (std::holds_alternative<MemorySource>(source.value()) && source.size() <= options.inline_.max_inline_data)
    co_return compute_outboard(std::move(source), format, scope, options, tx);
  // Mutable because the captured source is moved out and the sender is passed by non-const
  // reference, so the job can run only once.
  auto job = [source = std::move(source), format, scope = std::move(scope), options = options, tx = tx,
              hash_threads]() mutable {
    return compute_outboard(std::move(source), format, std::move(scope), options, tx, ProgressWake::Now,
                            hash_threads);
  };
  io::Result<ImportEntry> hashed = co_await spawn_blocking(std::move(job));
  co_return hashed;
}

}  // namespace kivo::blobs::store::fs::import
