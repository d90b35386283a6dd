/*
 * Sorts commands by the blob entry they read or write, going only by the variant alternative they
 * hold and the hashes they carry, without touching a table.
 */
#include "blobs/src/store/fs/meta/overlap.hpp"

namespace kivo::blobs::store::fs::meta {

std::optional<Hash> single_entry_read(const Command& cmd) {
  const auto* ro = std::get_if<ReadOnlyCommand>(&cmd);
  if (!ro) return std::nullopt;
  if (const auto* get = std::get_if<Get>(ro)) return get->hash;
  if (const auto* status = std::get_if<GetBlobStatus>(ro)) return status->hash;
  return std::nullopt;
}

void add_written_entries(const ReadWriteCommand& cmd, std::vector<Hash>& out) {
  // Appends only, so `out` keeps what earlier calls put there and may hold duplicates; a delete
  // without hashes adds nothing.
  if (const auto* update = std::get_if<Update>(&cmd)) out.push_back(update->hash);
  else if (const auto* set = std::get_if<Set>(&cmd)) out.push_back(set->hash);
  else if (const auto* del = std::get_if<BlobDelete>(&cmd)) out.insert(out.end(), del->hashes.begin(), del->hashes.end());
}

void add_written_entries(const NonTopLevelCommand& cmd, std::vector<Hash>& out) {
  if (const auto* rw = std::get_if<ReadWriteCommand>(&cmd)) add_written_entries(*rw, out);
}

}  // namespace kivo::blobs::store::fs::meta
