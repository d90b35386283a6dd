#pragma once
// The last step of a receive: the received collection moved out of the hidden store into the
// destination folder. Entry names come from the other computer and are not trusted: every target
// is checked to lie below the destination, to be named once, and to collide with nothing that
// exists, before anything is written; each file is then put in place new, below the destination
// without following symbolic links, never replacing anything (`place_new`).
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "base/error_chain.hpp"
#include "blobs/src/api/store.hpp"

namespace kivo::transfer {

// Exports the collection `root` from `store` (which holds it completely) into `dest`, an
// absolute folder, and returns the saved path: `dest` joined with the first entry's name up to
// its first "/", or `dest` itself for an empty collection. Entries are handed over one at a time
// in collection order with mode TryReference into a staging folder inside the hidden store
// ("{dest}/.kivo-{root hex}/export-{random}"), so the store moves its own files (no copy) and
// writes data it keeps inline; then each staged file is renamed to its target (copied only across
// file systems).
//
// Errors, and what they leave:
//   "path is not absolute"                       nothing written
//   the loading errors of `load_received_collection`, the errors of `plan_targets` and
//   `check_target` for the first entry that fails them   nothing written
//   the store's error for an entry               nothing placed; staged entries stay staged
//   "{} already exists; not overwriting", "{} already exists as a symbolic link; not saving
//   through it" for something that appeared meanwhile, or the file-system error of the move:
//                                                the entries before it stay in place, the rest
//                                                stay staged, what appeared is untouched
// Calls no callback and reports no progress. Runs in the caller's task; the file-system checks
// run on the blocking pool.
boost::asio::awaitable<Outcome<std::filesystem::path>> export_collection(const blobs::api::Store& store,
                                                                         blobs::Hash root,
                                                                         const std::filesystem::path& dest);

}  // namespace kivo::transfer
