#pragma once
// Deletions that do not force pass over blobs in use: a blob whose worker is running may hold
// open files and a state the database does not know yet (a download between two of its writes),
// and deleting its entry and files under it would lose what it writes next.
#include <vector>

#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/entity_api.hpp"

namespace kivo::blobs::store::fs {

// Removes from `hashes` every hash with a live worker, logging "delete {}: skip (in use)" at
// trace level for each.
void skip_in_use(const EntityManager& manager, std::vector<Hash>& hashes);

}  // namespace kivo::blobs::store::fs
