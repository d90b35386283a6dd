// Tag commands on a real store folder: set, list, delete ranges, rename and automatic names.
#include "tests/blobs/meta_fixture.hpp"

namespace kivo::blobs::store::fs::meta::test {
namespace {

// Adds tag helpers to the store fixture. The two sample values differ in both format and hash, so
// a listed tag shows which of them it holds.
class MetaTagsTest : public MetaTest {
protected:
  void set_tag(std::string_view name, HashAndFormat value) {
    Slot<io::Result<void>> slot;
    // The batch has run to its end when write() returns, so the slot can be checked at once.
    write(rw(SetTag{Tag::from_text(name), value, slot.reply()}));
    ASSERT_TRUE(slot.answered() && *slot.value);
  }
  std::vector<std::string> list(bool raw = true, bool hash_seq = true, std::optional<std::string> from = {},
                                std::optional<std::string> to = {}) {
    Slot<std::vector<io::Result<TagInfo>>> slot;
    // The helper takes raw before hash_seq, while ListTags has them the other way round; swapping
    // them here would turn the filter tests upside down.
    ListTags cmd{hash_seq, raw, from ? std::optional(Tag::from_text(*from)) : std::nullopt,
                 to ? std::optional(Tag::from_text(*to)) : std::nullopt, slot.reply()};
    read(std::move(cmd));
    std::vector<std::string> names;
    for (auto& item : *slot.value) {
      // Every listed item is a result of its own, so one unreadable row would show up here and not
      // as a failure of the whole listing.
      EXPECT_TRUE(item);
      if (item) names.push_back(std::string(item->name.bytes().as_string_view()));
    }
    return names;
  }
  HashAndFormat raw_ = HashAndFormat::raw(hash_of(1));
  HashAndFormat seq_ = HashAndFormat::hash_seq(hash_of(2));
};

TEST_F(MetaTagsTest, SetReplacesAndListingFiltersAndOrders) {
  open();
  set_tag("b", raw_);
  set_tag("a", seq_);
  set_tag("ab", raw_);
  set_tag("", raw_);
  set_tag("b", seq_);  // replaces
  // Names sort by their bytes: the empty name is valid and comes first, and "a" comes before the
  // longer "ab".
  EXPECT_EQ(list(), (std::vector<std::string>{"", "a", "ab", "b"}));
  // "b" is missing because its second value is a hash sequence.
  EXPECT_EQ(list(true, false), (std::vector<std::string>{"", "ab"}));
  EXPECT_EQ(list(false, true), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list(false, false), std::vector<std::string>{});
  // The lower bound is included and the upper one is not, so "b" stays out.
  EXPECT_EQ(list(true, true, "a", "b"), (std::vector<std::string>{"a", "ab"}));
  Slot<std::vector<io::Result<TagInfo>>> slot;
  read(ListTags{true, true, Tag::from_text("b"), {}, slot.reply()});
  ASSERT_EQ(slot.value->size(), 1u);
  EXPECT_EQ(*(*slot.value)[0], (TagInfo{Tag::from_text("b"), BlobFormat::HashSeq, hash_of(2)}));
}

TEST_F(MetaTagsTest, DeleteTagsCountsTheRange) {
  open();
  auto del = [&](std::optional<std::string> from, std::optional<std::string> to) {
    Slot<io::Result<uint64_t>> slot;
    write(rw(DeleteTags{from ? std::optional(Tag::from_text(*from)) : std::nullopt,
                         to ? std::optional(Tag::from_text(*to)) : std::nullopt, slot.reply()}));
    return slot.value->value();
  };
  // An empty range is a success with count 0, not an error.
  EXPECT_EQ(del({}, {}), 0u);
  for (auto n : {"a", "b", "c", "d"}) set_tag(n, raw_);
  // "b" and "c" go, while "d" is the excluded upper bound, which makes 2.
  EXPECT_EQ(del("b", "d"), 2u);
  EXPECT_EQ(list(), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(del({}, {}), 2u);
  EXPECT_EQ(list(), std::vector<std::string>{});
}

TEST_F(MetaTagsTest, RenameMovesTheValue) {
  open();
  set_tag("from", raw_);
  set_tag("to", seq_);
  auto rename = [&](std::string_view from, std::string_view to) {
    Slot<io::Result<void>> slot;
    write(rw(RenameTag{Tag::from_text(from), Tag::from_text(to), slot.reply()}));
    return std::move(*slot.value);
  };
  auto missing = rename("nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), io::ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "tag not found");
  // The failed rename left both tags in place and did not create "x".
  EXPECT_EQ(list(), (std::vector<std::string>{"from", "to"}));
  // Onto an existing name: that tag now holds the moved value.
  ASSERT_TRUE(rename("from", "to"));
  Slot<std::vector<io::Result<TagInfo>>> slot;
  read(ListTags{true, true, {}, {}, slot.reply()});
  ASSERT_EQ(slot.value->size(), 1u);
  // One tag is left: "from" is gone, and "to" has its raw format and hash 1 in place of the hash
  // sequence.
  EXPECT_EQ(*(*slot.value)[0], (TagInfo{Tag::from_text("to"), BlobFormat::Raw, hash_of(1)}));
}

TEST_F(MetaTagsTest, CreateTagPicksAFreeAutomaticName) {
  using namespace std::chrono;
  // 2024-05-01 12:34:56.789 UTC
  settings_.now = [] { return system_clock::time_point(milliseconds(1714566896789)); };
  open();
  Slot<io::Result<Tag>> first, second;
  // Both commands share a batch and a clock value, so the second must see the first one's
  // uncommitted row and moves on to the suffix "-1".
  write(rw(CreateTag{raw_, first.reply()}), rw(CreateTag{seq_, second.reply()}));
  EXPECT_EQ(first.value->value(), Tag::from_text("auto-2024-05-01T12:34:56.789Z"));
  EXPECT_EQ(second.value->value(), Tag::from_text("auto-2024-05-01T12:34:56.789Z-1"));
  EXPECT_EQ(list(false, true), std::vector<std::string>{"auto-2024-05-01T12:34:56.789Z-1"});
}

// A failed lookup does not count as a free name: the tag that has it must survive.
TEST_F(MetaTagsTest, CreateTagNeverOverwritesWhenTheLookupFails) {
  using namespace std::chrono;
  settings_.now = [] { return system_clock::time_point(milliseconds(1714566896789)); };
  open();
  // This is exactly the name that CreateTag tries first at the fixed time.
  set_tag("auto-2024-05-01T12:34:56.789Z", seq_);
  // The hook returns an errno value, or 0 to let the operation through. It is set after set_tag,
  // so that just the lookup in CreateTag meets the failure.
  faults_ = [](db::Operation op, std::string_view table) {
    return op == db::Operation::Get && table == "tags-0" ? EIO : 0;
  };
  Slot<io::Result<Tag>> slot;
  write(rw(CreateTag{raw_, slot.reply()}));
  // The hook is removed before the listing, so the check below reads the table undisturbed.
  faults_ = nullptr;
  ASSERT_FALSE(*slot.value);
  EXPECT_EQ(slot.value->error().message(), "storage error: reading table \"tags-0\" failed: Input/output error");
  Slot<std::vector<io::Result<TagInfo>>> listed;
  read(ListTags{true, true, {}, {}, listed.reply()});
  ASSERT_EQ(listed.value->size(), 1u);
  // CreateTag was given the raw value, so the hash sequence format shows that the old tag was not
  // overwritten.
  EXPECT_EQ((*listed.value)[0]->format, BlobFormat::HashSeq);
}

}  // namespace
}  // namespace kivo::blobs::store::fs::meta::test
