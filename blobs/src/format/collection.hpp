#pragma once
// A collection: a named, ordered list of files. Stored as two blobs:
//
//   metadata blob (Raw)      the compact form of `CollectionMeta`: the 13 bytes "CollectionV0.",
//                            a varint count of names, each name as a varint length and UTF-8
//   root blob (HashSeq)      the metadata blob's hash, then the file blobs' hashes in order
//
// The collection is named by (root hash, HashSeq); child 1 of the root is the metadata blob and
// child k + 2 the blob of file k. Names repeat freely and keep their order.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/hashseq.hpp"
#include "blobs/src/util/compact.hpp"

namespace kivo::blobs::format {

namespace asio = boost::asio;

// The first 13 bytes of every metadata blob.
inline constexpr std::array<uint8_t, 13> kCollectionHeader = {'C', 'o', 'l', 'l', 'e', 'c', 't',
                                                              'i', 'o', 'n', 'V', '0', '.'};

struct CollectionMeta {
  std::array<uint8_t, 13> header = kCollectionHeader;
  // Name i belongs to file i.
  std::vector<std::string> names;

  void write_compact(compact::Writer& w) const;
  // Refuses a record whose header is not "CollectionV0." (an invalid value), so that some other
  // blob that happens to decode is not taken for a collection's names. Bytes after the record
  // are ignored.
  static CompactResult<CollectionMeta> read_compact(compact::Reader& r);
};

// What loading reads blobs through: the whole content of one blob, or why it could not be had.
class SimpleStore {
public:
  virtual ~SimpleStore() = default;
  virtual asio::awaitable<Result<Bytes>> load(Hash hash) = 0;
};

// A store client as a `SimpleStore`: each blob through `Blobs::get_bytes` (a verified export of
// all its chunks); its `ExportTreeError` is the load's error.
class StoreSimpleStore final : public SimpleStore {
public:
  explicit StoreSimpleStore(api::Store store) : store_(std::move(store)) {}
  asio::awaitable<Result<Bytes>> load(Hash hash) override;

private:
  api::Store store_;
};

class Collection {
public:
  using Entry = std::pair<std::string, Hash>;

  Collection() = default;
  explicit Collection(std::vector<Entry> entries) : entries_(std::move(entries)) {}

  void push(std::string name, Hash hash) { entries_.emplace_back(std::move(name), hash); }
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  // The file hashes in order, and the metadata with the names in the same order.
  std::pair<std::vector<Hash>, CollectionMeta> into_parts() &&;

  // The stored form: the metadata blob's bytes and the root hash sequence, whose first entry is
  // the metadata blob's hash.
  struct Blobs {
    Bytes meta;
    HashSeq root;
  };
  Blobs to_blobs() const;

  // Stores the collection in `store`: the metadata blob (Raw), then the root (HashSeq), both in
  // the global temp-tag scope. Returns the root's temporary tag; the metadata blob's own tag is
  // released on return. Fails with the store's error for either import.
  asio::awaitable<Result<TempTag>> store(const api::Store& store) const;

  // Pairs the names of the metadata blob `meta` with the entries after the first of `root`.
  // Fails with "empty hash seq" when `root` has no entry, the decode error of a metadata blob
  // that does not decode (or lacks the header), and "names and links length mismatch" when the
  // name count is not one less than the entry count.
  static Result<Collection> from_blobs(const HashSeq& root, const Bytes& meta);

  // Reads the collection whose root blob is `root` from `store`: the root, then the metadata
  // blob named by its first entry. Fails with the store's error, "invalid hash sequence" for a
  // root whose length is not a multiple of 32, or the errors of `from_blobs`.
  static asio::awaitable<Result<Collection>> load(Hash root, SimpleStore& store);

  friend bool operator==(const Collection&, const Collection&) = default;

private:
  std::vector<Entry> entries_;
};

}  // namespace kivo::blobs::format
