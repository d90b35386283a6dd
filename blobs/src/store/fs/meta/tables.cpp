/*
 * Turns hashes, tag values and entry states into database bytes and back, and opens the four
 * tables as one set. The table definitions tie these codecs to the tables that the two make
 * functions open, one in a write and one in a read transaction. Bytes that do not decode become an
 * error text, and a table that does not open ends make with its error, so a caller gets four
 * tables or none.
 */
#include "blobs/src/store/fs/meta/tables.hpp"

namespace kivo::blobs::store::fs::meta {

namespace {

// Appends compact output to a database encode buffer.
class DbWriter final : public compact::Writer {
public:
  explicit DbWriter(db::EncodeBuffer& out) : out_(out) {}
  void put(const uint8_t* data, size_t len) override { out_.append(std::span<const uint8_t>(data, len)); }

private:
  // A reference, so the writer must not outlive the buffer; encode keeps it on the stack for one
  // call.
  db::EncodeBuffer& out_;
};

}  // namespace

std::expected<Hash, std::string> HashCodec::decode(std::span<const uint8_t> bytes) {
  auto h = Hash::from_slice(bytes);
  // The error names the length found: a refused slice of 31 bytes reads "a hash of 31 bytes".
  if (!h) return std::unexpected("a hash of " + std::to_string(bytes.size()) + " bytes");
  return *h;
}

std::expected<HashAndFormat, std::string> HashAndFormatCodec::decode(std::span<const uint8_t> bytes) {
  auto v = HashAndFormat::from_db_bytes(bytes);
  if (!v) return std::unexpected(v.error().message());
  return *v;
}

void EntryStateCodec::encode(const StoredState& s, db::EncodeBuffer& out) {
  DbWriter w(out);
  s.write_compact(w);
}

std::expected<StoredState, std::string> EntryStateCodec::decode(std::span<const uint8_t> bytes) {
  auto v = StoredState::decode(bytes);
  if (!v) return std::unexpected("entry state: " + v.error().message());
  return std::move(*v);
}

db::Result<Tables> Tables::make(db::WriteTransaction& txn) {
  auto blobs = txn.open_table(kBlobsTable);
  // An early return destroys the table handles opened so far.
  if (!blobs) return std::unexpected(blobs.error());
  auto tags = txn.open_table(kTagsTable);
  if (!tags) return std::unexpected(tags.error());
  auto data = txn.open_table(kInlineDataTable);
  if (!data) return std::unexpected(data.error());
  auto outboard = txn.open_table(kInlineOutboardTable);
  if (!outboard) return std::unexpected(outboard.error());
  // Deletions belong to one command, not to the table set, so the pointer starts null.
  return Tables{std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard), nullptr};
}

db::Result<ReadOnlyTables> ReadOnlyTables::make(const db::ReadTransaction& txn) {
  auto blobs = txn.open_table(kBlobsTable);
  if (!blobs) return std::unexpected(blobs.error());
  auto tags = txn.open_table(kTagsTable);
  if (!tags) return std::unexpected(tags.error());
  auto data = txn.open_table(kInlineDataTable);
  if (!data) return std::unexpected(data.error());
  auto outboard = txn.open_table(kInlineOutboardTable);
  if (!outboard) return std::unexpected(outboard.error());
  return ReadOnlyTables{std::move(*blobs), std::move(*tags), std::move(*data), std::move(*outboard)};
}

}  // namespace kivo::blobs::store::fs::meta
