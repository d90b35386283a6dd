/*
 * Filters a deletion list in place: hashes with a live worker are erased, the rest keep their
 * order for the caller to delete.
 */
#include "blobs/src/store/fs/skip_in_use.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace kivo::blobs::store::fs {

namespace {
log::Target kLog{"oruk_blobs::store::fs"};
}  // namespace

void skip_in_use(const EntityManager& manager, std::vector<Hash>& hashes) {
  std::erase_if(hashes, [&](const Hash& h) {
    if (!manager.is_live(h)) return false;
    log::trace(kLog, "delete {}: skip (in use)", h.to_hex());
    return true;
  });
}

}  // namespace kivo::blobs::store::fs
