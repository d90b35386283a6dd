#include "blobs/src/store/fs/delete_set.hpp"

#include <spdlog/spdlog.h>

#include <cassert>
#include <system_error>

#include "blobs/src/util/log.hpp"

namespace kivo::blobs::store::fs {

namespace detail {

struct DeleteShared {
  explicit DeleteShared(std::shared_ptr<const PathOptions> p) : paths(std::move(p)) {}

  std::shared_ptr<const PathOptions> paths;
  std::mutex mutex;
  // Guarded by `mutex`. Ordered by hash bytes, then part order: the deletion order.
  std::set<std::pair<Hash, TreeFilePart>> queued;
  // Guarded by `mutex`. Pairs a worker protected, with the batch number current when it did;
  // a pair is spared by the commits of that batch and the next one.
  std::map<std::pair<Hash, TreeFilePart>, uint64_t> protected_pairs;
  // Guarded by `mutex`. The number of the current (or, between batches, the coming) batch.
  uint64_t batch = 0;
  bool open = false;

  bool spared(const std::pair<Hash, TreeFilePart>& pair) const {
    auto it = protected_pairs.find(pair);
    return it != protected_pairs.end() && it->second + 1 >= batch;
  }
  // Ends the current batch: the queue empties and protections older than it lapse.
  void end_batch() {
    queued.clear();
    std::erase_if(protected_pairs, [&](const auto& p) { return p.second < batch; });
    ++batch;
    open = false;
  }
};

}  // namespace detail

std::string_view debug_name(TreeFilePart part) {
  switch (part) {
    case TreeFilePart::Outboard: return "Outboard";
    case TreeFilePart::Data: return "Data";
    case TreeFilePart::Sizes: return "Sizes";
    case TreeFilePart::Bitfield: return "Bitfield";
  }
  return "?";
}

std::filesystem::path part_path(const PathOptions& paths, const Hash& hash, TreeFilePart part) {
  switch (part) {
    case TreeFilePart::Outboard: return paths.outboard_path(hash);
    case TreeFilePart::Data: return paths.data_path(hash);
    case TreeFilePart::Sizes: return paths.sizes_path(hash);
    case TreeFilePart::Bitfield: return paths.bitfield_path(hash);
  }
  return {};
}

std::pair<DeleteHandle, ProtectHandle> make_delete_pair(std::shared_ptr<const PathOptions> paths) {
  auto shared = std::make_shared<detail::DeleteShared>(std::move(paths));
  return {DeleteHandle(shared), ProtectHandle(shared)};
}

FileTransaction DeleteHandle::begin_write() {
  std::lock_guard lock(shared_->mutex);
  assert(!shared_->open && "one file transaction at a time");
  shared_->open = true;
  return FileTransaction(shared_);
}

void ProtectHandle::protect(const Hash& hash, std::span<const TreeFilePart> parts) {
  std::lock_guard lock(shared_->mutex);
  for (TreeFilePart part : parts) {
    shared_->queued.erase({hash, part});
    shared_->protected_pairs[{hash, part}] = shared_->batch;
  }
}

FileTransaction::~FileTransaction() { release(); }

void FileTransaction::release() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->end_batch();
  shared_.reset();
}

void FileTransaction::del(const Hash& hash, std::span<const TreeFilePart> parts) {
  assert(shared_);
  std::lock_guard lock(shared_->mutex);
  for (TreeFilePart part : parts) shared_->queued.insert({hash, part});
}

void FileTransaction::commit() {
  assert(shared_);
  {
    std::lock_guard lock(shared_->mutex);
    auto& log = blobs::log();
    for (const auto& pair : shared_->queued) {
      const auto& [hash, part] = pair;
      if (shared_->spared(pair)) {
        log.debug("keeping {} for {}: its files were written again meanwhile", debug_name(part), hash.to_hex());
        continue;
      }
      log.debug("deleting {} for {}", debug_name(part), hash.to_hex());
      auto path = part_path(*shared_->paths, hash, part);
      std::error_code ec;
      if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        log.warn("failed to delete {} {}: {}", debug_name(part), path.string(), io::Error::from_error_code(ec).message());
    }
    shared_->end_batch();
  }
  shared_.reset();
}

}  // namespace kivo::blobs::store::fs
