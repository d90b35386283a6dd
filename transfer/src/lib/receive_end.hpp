#pragma once
// The end of a receive, once the download has ended and the store was shut down: the outcome the
// caller gets, and what happens to the hidden store folder.
#include <filesystem>

#include "base/error_chain.hpp"

namespace kivo::transfer {

// The hidden store folder of a receive: "{dest}/.kivo-{root hash in hex}".
std::filesystem::path hidden_store(const std::filesystem::path& dest, std::string_view root_hex);

// Given the download's outcome (the saved path or its error) and the result of the store's
// shutdown:
// - the download failed and the shutdown failed: the shutdown's error; the folder stays;
// - the download failed: its error under "data so far is kept in {hidden}; receive the same
//   ticket there to resume"; the folder stays;
// - the download succeeded: the folder is removed with everything in it and the saved path is
//   the result; a failed removal gives the file-system error. A failed shutdown does not change
//   this: the files are already in place, so it is logged and the folder is removed all the same.
// Blocking (the removal); call it from the blocking pool.
Outcome<std::filesystem::path> conclude(Outcome<std::filesystem::path> outcome, const Outcome<void>& shutdown,
                                        const std::filesystem::path& hidden);

}  // namespace kivo::transfer
