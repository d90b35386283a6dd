#pragma once
// The first step of a share: the shared files and folders become one collection in the share's
// blob store. Every file is named by its path below the shared item (pieces joined with "/"),
// top-level names are kept distinct, files are fingerprinted concurrently, largest first, and
// the collection is stored with its entries in byte order of their names. The files stay where
// they are: the store references them and never copies, moves or changes them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error_chain.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/util/temp_tag.hpp"
#include "transfer/src/lib/events.hpp"

namespace kivo::transfer {

// One regular file found below a shared item.
struct FileEntry {
  std::string name;  // [share name/]top-level name[/path inside the shared folder]
  uint64_t size = 0;  // from the file's metadata when it was found
  std::filesystem::path path;  // absolute
};

// What a share serves: the collection's root tag (format HashSeq), which keeps every blob of the
// collection alive, and the file sizes in collection order.
struct ImportedShare {
  blobs::TempTag root;
  std::vector<uint64_t> sizes;
};

// `name` itself when its lower-case form is not in `used`, else the first free "stem (n).ext"
// (n from 2); the lower-case form of the result is added to `used`. The extension is the last
// "." and what follows, unless that "." starts the name (".env" has none).
std::string unique(std::string_view name, std::set<std::string>& used);

// The lower-case form of a UTF-8 text, character by character; bytes that are not UTF-8 pass
// unchanged.
std::string lower_case(std::string_view text);

// Every regular file below `paths` (canonical absolute paths, in the caller's order), without
// following symbolic links and with hidden files. Fails with "cannot send the filesystem root",
// "file name is not UTF-8", or the walk's own error for a folder or entry it cannot read.
Outcome<std::vector<FileEntry>> walk_shared(const std::vector<std::filesystem::path>& paths,
                                            const std::optional<std::string>& name);

// Walks `paths`, imports every file into `store` by reference, as many at once as the machine
// has hardware threads, largest first, and stores the collection. When fewer files than cores
// are in flight, a large file's hashing uses the idle cores too (same hash and outboard). Reports `Event::Hashing` at
// each whole MiB of a file and when it is done; every call comes from the calling task. Fails
// with the walk's errors, "cannot read <name>" (the store's error as cause) or the store's error.
// A failure or an abandoned import leaves nothing to undo but the store itself.
asio::awaitable<Outcome<ImportedShare>> import(blobs::api::Store store, std::vector<std::filesystem::path> paths,
                                               std::optional<std::string> name, EventCallback callback);

}  // namespace kivo::transfer
