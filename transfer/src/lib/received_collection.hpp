#pragma once
// Reading a received collection out of the receive's store, with limits on what the sender can
// make the receiver hold: the root hash sequence at most 32 MiB (a million entries), the metadata
// blob with the names in proportion to the number of files. The download counts the names
// against the share's counted size and checks the same limit before fetching them.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "base/error_chain.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/format/collection.hpp"

namespace kivo::transfer {

// The most bytes of names accepted for a collection of `files` files: 4 MiB, plus 512 bytes per
// file (generous for real paths, whose average is a few dozen bytes).
uint64_t names_limit(uint64_t files);

// Fails with "the sender's list of file names is too large: {} for {} files" ("1 file") when `names_bytes`
// is above `names_limit(files)`.
Outcome<void> check_names_size(uint64_t names_bytes, uint64_t files);

// The collection whose root hash sequence is `root`, read from `store` like `Collection::load`
// ("empty hash seq", "names and links length mismatch", the store's read errors), with the
// limits above checked against the stored sizes before either blob is read.
boost::asio::awaitable<Outcome<blobs::format::Collection>> load_received_collection(const blobs::api::Store& store,
                                                                                    blobs::Hash root);

}  // namespace kivo::transfer
