#pragma once
// The four tables of the metadata database, their stored forms, and the table sets of a write
// transaction (`Tables`) and of a read transaction (`ReadOnlyTables`).
//
//   "blobs-0"            Hash (32 bytes)  -> EntryState, compact form, payload-free
//   "tags-0"             Tag (its bytes)  -> HashAndFormat (33 bytes)
//   "inline-data-0"      Hash             -> the data of a complete blob kept inline
//   "inline-outboard-0"  Hash             -> the outboard of a complete blob kept inline
//
// Keys sort by their bytes, a prefix first.
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/db/database.hpp"
#include "blobs/src/api/tags.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/store/fs/delete_set.hpp"
#include "blobs/src/store/fs/entry_state.hpp"

namespace kivo::blobs::store::fs::meta {

// A blob's state as the blobs table stores it: the inline bytes live in tables of their own.
using StoredState = EntryState<NoPayload>;
// A blob's state as it travels to and from the metadata task: inline locations carry the bytes.
using State = EntryState<Bytes>;

struct HashCodec {
  using Value = Hash;
  static db::TypeInfo type() { return {"oruk_blobs::Hash", 32}; }
  static void encode(const Hash& h, db::EncodeBuffer& out) { out.append(h.span()); }
  static std::expected<Hash, std::string> decode(std::span<const uint8_t> bytes);
};

struct HashAndFormatCodec {
  using Value = HashAndFormat;
  static db::TypeInfo type() { return {"oruk_blobs::HashAndFormat", 33}; }
  static void encode(const HashAndFormat& v, db::EncodeBuffer& out) { out.append(v.to_db_bytes()); }
  static std::expected<HashAndFormat, std::string> decode(std::span<const uint8_t> bytes);
};

struct TagCodec {
  using Value = Tag;
  static db::TypeInfo type() { return {"Tag", std::nullopt}; }
  static void encode(const Tag& t, db::EncodeBuffer& out) { out.refer(t.span()); }
  static std::expected<Tag, std::string> decode(std::span<const uint8_t> bytes) { return Tag::from_bytes(bytes); }
};

struct EntryStateCodec {
  using Value = StoredState;
  static db::TypeInfo type() { return {"EntryState", std::nullopt}; }
  static void encode(const StoredState& s, db::EncodeBuffer& out);
  static std::expected<StoredState, std::string> decode(std::span<const uint8_t> bytes);
};

inline constexpr db::TableDefinition<HashCodec, EntryStateCodec> kBlobsTable{"blobs-0"};
inline constexpr db::TableDefinition<TagCodec, HashAndFormatCodec> kTagsTable{"tags-0"};
inline constexpr db::TableDefinition<HashCodec, db::BytesCodec> kInlineDataTable{"inline-data-0"};
inline constexpr db::TableDefinition<HashCodec, db::BytesCodec> kInlineOutboardTable{"inline-outboard-0"};

// File deletions a command asks for. They reach the batch's file transaction only when the
// command succeeds, so a command whose changes are rolled back never deletes files.
struct FileDeletions {
  std::vector<std::pair<Hash, std::vector<TreeFilePart>>> pending;
  void del(const Hash& hash, std::initializer_list<TreeFilePart> parts) { pending.emplace_back(hash, parts); }
};

// The tables of one write transaction. Released before the transaction commits.
struct Tables {
  db::Table<HashCodec, EntryStateCodec> blobs;
  db::Table<TagCodec, HashAndFormatCodec> tags;
  db::Table<HashCodec, db::BytesCodec> inline_data;
  db::Table<HashCodec, db::BytesCodec> inline_outboard;
  // The deletions of the command being handled.
  FileDeletions* file_transaction = nullptr;

  // Opens (creating when missing) the four tables, in the order above.
  static db::Result<Tables> make(db::WriteTransaction& txn);
};

// The tables of one read transaction. Copies share the snapshot, which lasts as long as any of
// them: a listing task holds one while the metadata task goes on writing.
struct ReadOnlyTables {
  db::ReadOnlyTable<HashCodec, EntryStateCodec> blobs;
  db::ReadOnlyTable<TagCodec, HashAndFormatCodec> tags;
  db::ReadOnlyTable<HashCodec, db::BytesCodec> inline_data;
  db::ReadOnlyTable<HashCodec, db::BytesCodec> inline_outboard;

  static db::Result<ReadOnlyTables> make(const db::ReadTransaction& txn);
};

}  // namespace kivo::blobs::store::fs::meta
