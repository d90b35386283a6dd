/*
 * Implements the state changes of the shared per-hash cell and the two positional readers that
 * serve data and outboard bytes from whichever storage form the cell holds. Each read looks at the
 * state afresh under the read lock, so a reader kept while a blob goes from partial to complete
 * carries on with the new storage. States without data become errors first, and the code after
 * that check relies on a partial or complete storage being there.
 */
#include "blobs/src/store/fs/tree_file/handle.hpp"

#include <cstring>

namespace kivo::blobs::store::fs {

void TreeFileHandle::reset() {
  TreeFileStorage old = cell_.send_replace(TreeFileStorage());
  // `old` (with any open files) is dropped here, after the lock is released.
}

void TreeFileHandle::complete(CompleteStorage storage) {
  // Declared outside the lambda so that the replaced storage, with any open files, is destroyed
  // after send_modify returns and not under the write lock.
  std::optional<TreeFileStorage> dropped;
  cell_.send_modify([&](TreeFileStorage& s) {
    if (s.is<StorageAbsent>() || s.is<util::PartialMemStorage>() || s.is<PartialFileStorage>()) {
      dropped.emplace(std::exchange(s, TreeFileStorage(std::move(storage))));
    } else {
      dropped.emplace(TreeFileStorage(std::move(storage)));
    }
  });
}

TreeFileStorageSubscriber TreeFileHandle::subscribe() const { return TreeFileStorageSubscriber(cell_.subscribe()); }

std::optional<io::Error> unreadable_state_error(const TreeFileStorage& s) {
  if (s.is<StorageInitial>()) return io::Error::other("initial");
  if (s.is<StorageLoading>()) return io::Error::other("loading");
  if (s.is<StorageAbsent>()) return io::Error(io::ErrorKind::NotFound);
  if (const auto* p = s.get<StoragePoisoned>()) return poisoned_error(*p);
  return std::nullopt;
}

io::Result<Bytes> DataReader::read_bytes_at(uint64_t offset, size_t len) const {
  return handle_.read([&](const TreeFileStorage& s) -> io::Result<Bytes> {
    if (auto e = unreadable_state_error(s)) return std::unexpected(std::move(*e));
    if (const auto* mem = s.get<util::PartialMemStorage>()) {
      auto bytes = mem->data.read_exact_at(offset, len);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      return Bytes(std::move(*bytes));
    }
    const File* file = nullptr;
    if (const auto* partial = s.get<PartialFileStorage>()) {
      file = &partial->data();
    } else {
      // Complete is the one state left here, which is what makes the unchecked dereference valid.
      const auto& complete = *s.get<CompleteStorage>();
      if (const auto* mem = complete.data.mem()) return tree::SharedBytesReader(*mem).read_bytes_at(offset, len);
      file = &complete.data.file()->file;
    }
    std::vector<uint8_t> out(len);
    if (auto r = file->read_exact_at(offset, out); !r) return std::unexpected(std::move(r.error()));
    return Bytes(std::move(out));
  });
}

io::Result<size_t> OutboardReader::read_at(uint64_t offset, std::span<uint8_t> buf) const {
  return handle_.read([&](const TreeFileStorage& s) -> io::Result<size_t> {
    if (auto e = unreadable_state_error(s)) return std::unexpected(std::move(*e));
    if (const auto* mem = s.get<util::PartialMemStorage>()) return mem->outboard.read_at(offset, buf);
    if (const auto* partial = s.get<PartialFileStorage>()) return partial->outboard().read_at(offset, buf);
    const auto& complete = *s.get<CompleteStorage>();
    if (const auto* mem = complete.outboard.mem()) {
      if (offset >= mem->size()) return size_t{0};
      // Clamps to what is left: with 128 bytes held, offset 64 and a 100-byte buffer, 64 bytes are
      // copied. The check above keeps the subtraction from wrapping.
      size_t n = std::min<uint64_t>(buf.size(), mem->size() - offset);
      std::memcpy(buf.data(), mem->data() + offset, n);
      return n;
    }
    return complete.outboard.file()->read_at(offset, buf);
  });
}

}  // namespace kivo::blobs::store::fs
