/*
 * Converts a collection between its list of entries and its two stored blobs, and moves those
 * blobs to and from a store. Writing splits the entries into parallel lists of names and hashes
 * and puts the metadata hash in front; reading fetches the root first, because its first entry
 * names the metadata blob. Position alone ties a name to its hash, so both directions must keep
 * the order. The files' own contents are neither stored nor loaded here.
 */
#include "blobs/src/format/collection.hpp"

#include <algorithm>

#include "blobs/src/api/add_progress.hpp"

namespace kivo::blobs::format {

void CollectionMeta::write_compact(compact::Writer& w) const {
  w.bytes(header);
  compact::Codec<std::vector<std::string>>::write(w, names);
}

CompactResult<CollectionMeta> CollectionMeta::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(auto header, r.array<13>());
  // Checked before the names are read, so that a foreign blob's bytes are not taken for a name
  // count.
  if (header != kCollectionHeader) return std::unexpected(CompactError::invalid_value("not a collection header"));
  KIVO_COMPACT_TRY(auto names, compact::Codec<std::vector<std::string>>::read(r));
  return CollectionMeta{header, std::move(names)};
}

asio::awaitable<Result<Bytes>> StoreSimpleStore::load(Hash hash) {
  auto get = store_.blobs().get_bytes(hash);
  auto bytes = co_await std::move(get);
  if (!bytes) co_return std::unexpected(AnyError(std::move(bytes.error())));
  co_return std::move(*bytes);
}

std::pair<std::vector<Hash>, CollectionMeta> Collection::into_parts() && {
  std::vector<Hash> hashes;
  CollectionMeta meta;
  hashes.reserve(entries_.size());
  meta.names.reserve(entries_.size());
  for (auto& [name, hash] : entries_) {
    hashes.push_back(hash);
    meta.names.push_back(std::move(name));
  }
  entries_.clear();
  return {std::move(hashes), std::move(meta)};
}

Collection::Blobs Collection::to_blobs() const {
  // `into_parts` empties the collection it is called on, so this const method gives it a copy.
  auto [hashes, meta] = Collection(*this).into_parts();
  Bytes meta_bytes(compact::encode(meta));
  // The hash is taken over the very bytes returned as `meta`, so the two cannot disagree.
  hashes.insert(hashes.begin(), Hash::make(meta_bytes.span()));
  return Blobs{std::move(meta_bytes), HashSeq::from_iter(hashes)};
}

asio::awaitable<Result<TempTag>> Collection::store(const api::Store& store) const {
  Blobs blobs = to_blobs();
  api::proto::ImportBytesRequest meta_req{blobs.meta, BlobFormat::Raw, Scope{}};
  auto meta_import = store.blobs().add_bytes_impl(std::move(meta_req)).temp_tag();
  // This tag stays in scope until the root import has finished, so the metadata blob is still held
  // when the root that names it is stored.
  auto meta_tag = co_await std::move(meta_import);
  if (!meta_tag) co_return std::unexpected(AnyError(std::move(meta_tag.error())));
  api::proto::ImportBytesRequest root_req{blobs.root.bytes(), BlobFormat::HashSeq, Scope{}};
  auto root_import = store.blobs().add_bytes_impl(std::move(root_req)).temp_tag();
  auto root_tag = co_await std::move(root_import);
  if (!root_tag) co_return std::unexpected(AnyError(std::move(root_tag.error())));
  co_return std::move(*root_tag);
}

Result<Collection> Collection::from_blobs(const HashSeq& root, const Bytes& meta) {
  if (root.empty()) return std::unexpected(AnyError::msg("empty hash seq"));
  auto decoded = compact::decode<CollectionMeta>(meta.span());
  if (!decoded) return std::unexpected(AnyError(std::move(decoded.error())));
  // Two names need three root entries. This check also keeps `++link` below within the sequence.
  if (decoded->names.size() + 1 != root.size())
    return std::unexpected(AnyError::msg("names and links length mismatch"));
  std::vector<Entry> entries;
  entries.reserve(decoded->names.size());
  auto link = root.begin();
  // The increment comes before the read, which skips entry 0, the metadata hash: name 0 gets entry
  // 1.
  for (auto& name : decoded->names) entries.emplace_back(std::move(name), *++link);
  return Collection(std::move(entries));
}

asio::awaitable<Result<Collection>> Collection::load(Hash root, SimpleStore& store) {
  auto load_root = store.load(root);
  auto root_bytes = co_await std::move(load_root);
  if (!root_bytes) co_return std::unexpected(std::move(root_bytes.error()));
  auto seq = HashSeq::try_from(std::move(*root_bytes));
  if (!seq) co_return std::unexpected(AnyError(std::move(seq.error())));
  std::optional<Hash> meta_hash = seq->get(0);
  if (!meta_hash) co_return std::unexpected(AnyError::msg("empty hash seq"));
  auto load_meta = store.load(*meta_hash);
  auto meta = co_await std::move(load_meta);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  co_return from_blobs(*seq, *meta);
}

}  // namespace kivo::blobs::format
