// Collections stored into a real store through its bytes import and loaded back out of it: the
// two blobs with their formats, order and repeats kept, and the errors of
// a load from the store (a missing root, a metadata blob without the header).
#include <gtest/gtest.h>

#include "blobs/src/format/collection.hpp"
#include "tests/blobs/store_io_fixture.hpp"

namespace kivo::blobs::test {
namespace {

using format::Collection;

// Reads whole blobs out of a store by exporting them to a file.
class ExportingStore final : public format::SimpleStore {
public:
  explicit ExportingStore(api::Store store) : store_(std::move(store)) {}
  asio::awaitable<Result<Bytes>> load(Hash hash) override {
    auto reading = get_bytes(store_, hash);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(AnyError::msg("not in the store"));
    co_return std::move(*bytes);
  }

private:
  api::Store store_;
};

TEST(CollectionStore, StoresAndLoadsThroughTheStore) {
  kivo::test::TempDir dir;
  struct Row {
    const char* name;
    Collection collection;
    size_t meta_size;
  };
  std::vector<Row> rows{
      {"empty", Collection(), 14},
      {"a and b", Collection({{"a", Hash::make("1")}, {"b", Hash::make("2")}}), 18},
      {"repeats in order", Collection({{"z", Hash::make("3")}, {"a", Hash::make("4")}, {"z", Hash::make("3")}}), 20},
  };
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir / "store"));
    CO_ASSERT_TRUE(store);
    for (const auto& row : rows) {
      AWAIT(tag, row.collection.store(*store));
      CO_ASSERT_TRUE(tag);
      Collection::Blobs blobs = row.collection.to_blobs();
      EXPECT_EQ(blobs.meta.size(), row.meta_size) << row.name;
      EXPECT_EQ(tag->hash_and_format(), (HashAndFormat{Hash::make(blobs.root.bytes().span()), BlobFormat::HashSeq}));
      AWAIT(meta, get_bytes(*store, Hash::make(blobs.meta.span())));
      EXPECT_TRUE(meta && *meta == blobs.meta) << "the metadata blob is stored too: " << row.name;
      ExportingStore simple(*store);
      AWAIT(loaded, Collection::load(tag->hash(), simple));
      CO_ASSERT_TRUE(loaded);
      EXPECT_EQ(*loaded, row.collection) << row.name;
    }
    close(store);
  });
}

TEST(CollectionStore, LoadErrorsFromTheStore) {
  kivo::test::TempDir dir;
  run([&]() -> asio::awaitable<void> {
    AWAIT(store, open(dir / "store"));
    CO_ASSERT_TRUE(store);
    // Holds a handle of the store: it must be gone before the store is closed.
    std::optional<ExportingStore> simple_store(std::in_place, *store);
    ExportingStore& simple = *simple_store;
    AWAIT(missing, Collection::load(Hash::make("never stored"), simple));
    EXPECT_FALSE(missing) << "a root the store lacks";

    // Names that decode behind another header are not a collection's.
    AWAIT(meta, add_bytes(*store, Bytes::copy_from(std::string_view("CollectionV1.\x01\x01x", 16))));
    CO_ASSERT_TRUE(meta.tag);
    Bytes root = HashSeq::from_iter(std::vector<Hash>{meta.tag->hash(), Hash::make("x")}).bytes();
    AWAIT(root_added, add_bytes(*store, root, BlobFormat::HashSeq));
    CO_ASSERT_TRUE(root_added.tag);
    AWAIT(loaded, Collection::load(root_added.tag->hash(), simple));
    CO_ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().report(), "Decoding failed: not a collection header");
    simple_store.reset();
    close(store);
  });
}

}  // namespace
}  // namespace kivo::blobs::test
