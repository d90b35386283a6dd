#pragma once
// The plan of an export: for every entry of a received collection, the path it will be written
// to, and the checks that refuse the whole collection before anything is written: names that
// would leave the destination or land in the hidden store (`safe_join`), a name given twice, a
// name that is a file of one entry and a folder of another ("a" and "a/b"), and anything already
// in the destination on a target's way. Pure, apart from `check_target`, which reads the file
// system.
#include <filesystem>
#include <vector>

#include "base/error_chain.hpp"
#include "blobs/src/format/collection.hpp"

namespace kivo::transfer {

struct ExportTarget {
  std::filesystem::path path;  // the destination joined with the entry's name
  blobs::Hash hash;            // the entry's blob
};

// One target per entry, in collection order, each below `dest`. Fails on the first entry with
// "unsafe path from sender: {}" (see `safe_join`), "unsafe path from sender: {} appears twice",
// or "unsafe path from sender: {} is both a file and a folder" naming the entry that is a file;
// each name as a quoted literal.
Outcome<std::vector<ExportTarget>> plan_targets(const std::filesystem::path& dest,
                                                const blobs::format::Collection& collection);

// Whether `target`, a path below `dest`, can be created without touching anything that exists:
// walking down from `dest`, the first name that does not exist ends the check successfully.
// Fails with "{} already exists; not overwriting" for an existing target (a file, a folder, or a
// link, dangling or not) and for an existing file or other non-folder where a folder is needed,
// and with "{} already exists as a symbolic link; not saving through it" for a link where a
// folder is needed; the path is the one found, with its unprintable characters escaped. Any other
// failure to look (no permission) counts as absent: the export's own error will say what it is.
// Blocks on the file system.
Outcome<void> check_target(const std::filesystem::path& dest, const std::filesystem::path& target);

}  // namespace kivo::transfer
