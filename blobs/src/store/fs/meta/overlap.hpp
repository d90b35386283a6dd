#pragma once
// Which commands may be handled out of their turn. While a write batch commits, a read of one
// blob's entry may run in a read transaction of its own beside it, as long as no command before
// it (in the batch being committed or still queued) writes that entry: it then sees exactly what
// it would have seen in its turn.
#include <optional>
#include <vector>

#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/meta/proto.hpp"

namespace kivo::blobs::store::fs::meta {

// The blob whose entry a command only reads: `Get` and `GetBlobStatus`. None for every other
// command, which never runs out of its turn (listings and ClearProtected look at more than one
// entry or at the task's own state).
std::optional<Hash> single_entry_read(const Command& cmd);

// Adds the blobs whose entries the command may change (`Update`, `Set`, `BlobDelete`); tag
// commands and read-only commands change none.
void add_written_entries(const ReadWriteCommand& cmd, std::vector<Hash>& out);
void add_written_entries(const NonTopLevelCommand& cmd, std::vector<Hash>& out);

}  // namespace kivo::blobs::store::fs::meta
