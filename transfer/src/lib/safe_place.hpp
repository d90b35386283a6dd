#pragma once
// The last move of a received file: from where the store left it (inside the hidden store) to
// its target below the destination folder, without ever replacing anything and without following
// a symbolic link below the destination. The folders between the destination and the target are
// made when missing and entered one at a time relative to the one before (O_NOFOLLOW), so a link
// anywhere on the way, there beforehand or put there meanwhile, stops the move instead of leading
// out of the destination; the target is only created new, by a rename that refuses an existing
// name or an exclusive create, so a file, folder or link (dangling or not) that has its name is
// never changed. The destination itself is the user's choice and is opened as given.
#include <filesystem>

#include "base/error.hpp"

namespace kivo::transfer {

// Moves the file `staged` to `target`, which must be `dest` followed by plain names, making the
// folders on the way (mode 0777 before the umask). A rename on one file system (a hard link and
// the removal of `staged` where the file system cannot refuse to replace in a rename); across file
// systems a copy into a new file, after which `staged` is removed. Errors, each from errno with
// the path: EEXIST when something has the target's name, ELOOP for a link where a folder is
// needed, ENOTDIR for a file there, InvalidInput when `target` is not below `dest`, and the
// rename, link or copy errors. `staged` stays where it was on every failure (a partial copy is
// removed). Blocks on the file system.
io::Result<void> place_new(const std::filesystem::path& dest, const std::filesystem::path& target,
                           const std::filesystem::path& staged);

}  // namespace kivo::transfer
