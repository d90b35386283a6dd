// Collections: the stored form (metadata blob and root hash sequence), loading through a store
// with its error texts, and the header check of the metadata blob.
#include <unordered_map>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "blobs/src/format/collection.hpp"

namespace kivo::blobs::format {
namespace {

// A recognisable hash made of 32 equal bytes. It is not the hash of a stored blob, which suits
// links, since loading a collection does not fetch them.
Hash h(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return Hash(bytes);
}

// Blobs by hash; anything else is missing.
class MapStore final : public SimpleStore {
public:
  // Files the blob under the hash of its content, so adding equal bytes again gives the same key
  // and keeps one entry.
  Hash add(Bytes bytes) {
    Hash hash = Hash::make(bytes.span());
    blobs_[hash] = std::move(bytes);
    return hash;
  }
  asio::awaitable<Result<Bytes>> load(Hash hash) override {
    auto it = blobs_.find(hash);
    if (it == blobs_.end()) co_return std::unexpected(AnyError::msg("not found"));
    // Returns a copy, so the store keeps its entry for later loads.
    co_return it->second;
  }

private:
  std::unordered_map<Hash, Bytes> blobs_;
};

// Blocks until the load is done, so the coroutine does not outlive the store it refers to.
Result<Collection> load(Hash root, SimpleStore& store) { return block_on(Collection::load(root, store)); }

Bytes bytes_of(std::initializer_list<uint8_t> b) { return Bytes(std::vector<uint8_t>(b)); }

TEST(Collection, StoredForm) {
  const std::string header = "CollectionV0.";
  Collection empty;
  auto blobs = empty.to_blobs();
  // An empty collection still writes its name count, one zero byte after the 13 of the header.
  EXPECT_EQ(blobs.meta.as_string_view(), header + std::string(1, '\0'));
  ASSERT_EQ(blobs.root.size(), 1u);
  EXPECT_EQ(*blobs.root.get(0), Hash::make(blobs.meta.span()));

  Collection ab({{"a", h(1)}, {"b", h(2)}});
  blobs = ab.to_blobs();
  // The literal is split because a hex escape takes in all hex digits after it: "\x01b" would be
  // the single byte 1b.
  EXPECT_EQ(blobs.meta.as_string_view(), header + "\x02\x01" "a\x01" "b");
  // 13 header bytes, 1 for the count, and 2 for each name (length and letter): 13 + 1 + 4 = 18.
  // The links are only in the root.
  EXPECT_EQ(blobs.meta.size(), 18u);
  EXPECT_EQ(std::vector<Hash>(blobs.root.begin(), blobs.root.end()),
            (std::vector<Hash>{Hash::make(blobs.meta.span()), h(1), h(2)}));

  // Works on a copy, and the hashes it gives are the links alone, without the metadata hash that
  // leads the root.
  auto [hashes, meta] = Collection(ab).into_parts();
  EXPECT_EQ(hashes, (std::vector<Hash>{h(1), h(2)}));
  EXPECT_EQ(meta.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(meta.header, kCollectionHeader);
}

TEST(Collection, StoresAndLoadsInOrderWithRepeats) {
  // The second collection repeats the name z and the hash h(1), so a loader that sorted or merged
  // entries would fail here.
  for (Collection c : {Collection(), Collection({{"z", h(9)}, {"a", h(1)}, {"z", h(3)}, {"dir/ü.txt", h(1)}})}) {
    MapStore store;
    auto blobs = c.to_blobs();
    store.add(blobs.meta);
    Hash root = store.add(blobs.root.bytes());
    auto loaded = load(root, store);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(*loaded, c);
  }
}

TEST(Collection, LoadErrors) {
  MapStore store;
  Bytes meta_ab = Collection({{"a", h(1)}, {"b", h(2)}}).to_blobs().meta;
  Hash meta_ab_hash = store.add(meta_ab);
  // The explicit length 16 is 13 header bytes plus count, name length and name. It decodes as one
  // name, x, so only the header can be the reason to refuse it.
  Hash no_header = store.add(Bytes::copy_from(std::string_view("CollectionV1.\x01\x01x", 16)));
  // The header is right but the count announces five names and only one follows, so decoding runs
  // out of bytes.
  Hash bad_names = store.add(Bytes::copy_from(std::string_view("CollectionV0.\x05\x01x", 16)));

  struct Row {
    const char* name;
    Bytes root;
    std::string text;
  };
  // The first hash of a root names the metadata and the rest are links, so two names need a
  // sequence of three hashes.
  auto seq = [](std::vector<Hash> hs) { return HashSeq::from_iter(hs).bytes(); };
  std::vector<Row> rows{
      {"missing root", Bytes::copy_from("never stored"), "not found"},
      {"root not a multiple of 32", bytes_of({1, 2, 3}), "invalid hash sequence"},
      {"empty root", Bytes(), "empty hash seq"},
      {"missing metadata", seq({h(7)}), "not found"},
      {"two names, one link", seq({meta_ab_hash, h(1)}), "names and links length mismatch"},
      {"two names, three links", seq({meta_ab_hash, h(1), h(2), h(3)}), "names and links length mismatch"},
      {"metadata that does not decode", seq({bad_names, h(1)}), "Hit the end of buffer, expected more data"},
      // Another record that happens to decode is no collection.
      {"metadata without the header", seq({no_header, h(1)}), "Decoding failed: not a collection header"},
  };
  for (auto& row : rows) {
    // Only the first row's root is left out of the store. The std::string makes this a comparison
    // of text, not of pointers.
    Hash root = row.name == std::string("missing root") ? Hash::make(row.root.span()) : store.add(row.root);
    auto loaded = load(root, store);
    ASSERT_FALSE(loaded) << row.name;
    EXPECT_EQ(loaded.error().report(), row.text) << row.name;
  }
}

TEST(Collection, MetadataIgnoresTrailingBytes) {
  MapStore store;
  std::vector<uint8_t> meta = Collection({{"a", h(1)}}).to_blobs().meta.to_vector();
  meta.push_back(0xff);
  Hash meta_hash = store.add(Bytes(meta));
  // The extra byte changes the metadata's hash, so the root is built anew around it; the one from
  // to_blobs() would name a blob that was not added.
  Hash root = store.add(HashSeq::from_iter(std::vector<Hash>{meta_hash, h(1)}).bytes());
  auto loaded = load(root, store);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Collection({{"a", h(1)}}));
}

}  // namespace
}  // namespace kivo::blobs::format
