/*
 * Checks how the state of a stored blob entry is encoded, decoded, printed and merged. A state is
 * either partial, with an optional size, or complete, with one location for the data and one for
 * the outboard. The tests mostly use `EntryState<>`, whose inline locations carry no bytes;
 * `EntryState<kivo::Bytes>` holds the bytes themselves and is reduced to the first form by
 * `without_payload`. The union table at the end fixes which side wins when a stored state meets a
 * new one, and which pairs are refused as inconsistent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blobs/src/store/fs/entry_state.hpp"
#include "blobs/src/store/util/symbol_string.hpp"
#include "tests/support/byte_text.hpp"

namespace kivo::blobs {
// GoogleTest finds this printer through argument-dependent lookup, so it has to stay in the
// namespace of `EntryState`. States with inline bytes use the short form, which gives lengths
// instead of contents.
template <class I> void PrintTo(const EntryState<I>& s, std::ostream* os) {
  if constexpr (std::is_same_v<I, NoPayload>) *os << s.debug_string();
  else *os << s.fmt_short();
}
}  // namespace kivo::blobs

namespace {

using namespace kivo::blobs;
using kivo::test::bytes_of;
using kivo::test::text_of;
using State = EntryState<>;

// Dereferences the result unchecked, so callers must pass paths that are valid UTF-8. The test for
// bad paths calls `DataExternal::make` itself for that reason.
DataExternal external(std::vector<std::string> paths, uint64_t size) {
  return *DataExternal::make({paths.begin(), paths.end()}, size);
}
// Lets table rows pass a concrete location such as `DataOwned{10}` and have it converted to the
// location type.
State complete(DataLocation<NoPayload> data, OutboardLocation<NoPayload> outboard) {
  return State::complete(std::move(data), std::move(outboard));
}
const DataInline<NoPayload> kInlineData{};
const OutboardInline<NoPayload> kInlineOutboard{};

TEST(EntryState, StoredFormsAndDebugForms) {
  struct Row {
    State state;
    const char* bytes;
    const char* debug;
  };
  // The first byte is 00 for complete and 01 for partial. Data tags are 00 inline, 01 owned with a
  // size, and 02 external with a path list and a size; outboard tags are 00 inline, 01 owned and
  // 02 not needed. So 00 01 A0 8D 06 01 reads as complete, owned, the varint 100000, outboard
  // owned.
  const Row rows[] = {
      {State::partial(std::nullopt), "01 00", "Partial { size: None }"},
      {State::partial(300), "01 01 AC 02", "Partial { size: Some(300) }"},
      {complete(DataOwned{100000}, OutboardOwned{}), "00 01 A0 8D 06 01",
       "Complete { data_location: Owned(100000), outboard_location: Owned }"},
      {complete(kInlineData, OutboardNotNeeded{}), "00 00 02",
       "Complete { data_location: Inline(()), outboard_location: NotNeeded }"},
      {complete(external({"/a", "/b c"}, 10), kInlineOutboard), "00 02 02 02 2F 61 04 2F 62 20 63 0A 00",
       R"(Complete { data_location: External(["/a", "/b c"], 10), outboard_location: Inline(()) })"},
      {complete(external({"q\"\\"}, 0), OutboardOwned{}), "00 02 01 03 71 22 5C 00 01",
       R"(Complete { data_location: External(["q\"\\"], 0), outboard_location: Owned })"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.debug);
    auto encoded = row.state.encode();
    EXPECT_EQ(text_of({encoded.begin(), encoded.end()}), text_of(bytes_of(row.bytes)));
    // The computed size has to agree with the bytes really produced, for every kind of location in
    // the table.
    EXPECT_EQ(compact::encoded_size(row.state), encoded.size());
    EXPECT_EQ(State::decode(bytes_of(row.bytes)).value(), row.state);
    EXPECT_EQ(row.state.debug_string(), row.debug);
  }
}

TEST(EntryState, DecodingRefusesDamage) {
  struct Row {
    const char* bytes;
    CompactErrorKind error;
  };
  // An unknown state or location tag is an invalid value, while a bad tag on the optional size has
  // its own kind. In the invalid UTF-8 row the rest is well formed: one path of two bytes, size 5,
  // outboard owned, so the path alone causes the error.
  const Row rows[] = {
      {"", CompactErrorKind::EndOfInput},
      {"02", CompactErrorKind::InvalidValue},            // no third state
      {"00 03 02", CompactErrorKind::InvalidValue},      // no fourth data location
      {"00 01 05 03", CompactErrorKind::InvalidValue},   // no fourth outboard location
      {"01 02 05", CompactErrorKind::InvalidOptionTag},
      {"01 01", CompactErrorKind::EndOfInput},
      {"00 01", CompactErrorKind::EndOfInput},
      {"00 01 05", CompactErrorKind::EndOfInput},
      {"00 02 01 02 C3 28 05 01", CompactErrorKind::InvalidUtf8},
      {"00 02 01 05 61", CompactErrorKind::EndOfInput},
      {"00 02 FF FF FF FF 0F 00", CompactErrorKind::EndOfInput},  // 2^32 - 1 paths announced
      {"00 01 FF*10", CompactErrorKind::VarintTooLong},
  };
  for (const auto& row : rows) {
    auto got = State::decode(bytes_of(row.bytes));
    ASSERT_FALSE(got) << row.bytes;
    EXPECT_EQ(got.error().kind(), row.error) << row.bytes;
  }
  // Bytes after a value are ignored.
  EXPECT_EQ(State::decode(bytes_of("01 00 FF")).value(), State::partial(std::nullopt));
}

TEST(EntryState, ExternalPathsMustBeUtf8) {
  // The byte FF cannot occur in UTF-8, so the path is refused when the location is made, before
  // anything is encoded.
  auto bad = DataExternal::make({std::filesystem::path("/tmp/\xFF")}, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CompactErrorKind::InvalidUtf8);
  EXPECT_TRUE(DataExternal::make({std::filesystem::path("/tmp/é")}, 3));
}

TEST(EntryState, ShortFormOfStatesWithInlineBytes) {
  using WithBytes = EntryState<kivo::Bytes>;
  kivo::Bytes data(std::vector<uint8_t>(12, 1)), outboard(std::vector<uint8_t>(64, 2));
  EXPECT_EQ(WithBytes::partial(5).fmt_short(), "Partial { size: Some(5) }");
  EXPECT_EQ(WithBytes::partial(std::nullopt).fmt_short(), "Partial { size: None }");
  EXPECT_EQ(WithBytes::complete(DataOwned{10}, OutboardInline<kivo::Bytes>{outboard}).fmt_short(),
            "Complete { data: Owned(10), outboard: Inline(64) }");
  EXPECT_EQ(WithBytes::complete(external({"/x"}, 7), OutboardOwned{}).fmt_short(),
            R"(Complete { data: External(["/x"], 7), outboard: Owned })");

  auto text = WithBytes::complete(DataInline<kivo::Bytes>{data}, OutboardNotNeeded{}).fmt_short();
  // The symbols between head and tail are not spelled out here; only their total length is
  // checked.
  const std::string head = "Complete { data: Inline(12, addr=", tail = "), outboard: NotNeeded }";
  ASSERT_TRUE(text.starts_with(head)) << text;
  ASSERT_TRUE(text.ends_with(tail)) << text;
  // Counts UTF-8 bytes, not symbols, which is why two lengths are accepted.
  size_t symbols = text.size() - head.size() - tail.size();
  EXPECT_TRUE(symbols == 11 || symbols == 12) << text;

  // Dropping the payload gives what the blobs table stores.
  auto stripped = WithBytes::complete(DataInline<kivo::Bytes>{data}, OutboardInline<kivo::Bytes>{outboard}).without_payload();
  // Only the bytes are dropped. Both locations stay inline, so the encoding is one zero tag each
  // for complete, inline data and inline outboard.
  EXPECT_EQ(stripped, complete(kInlineData, kInlineOutboard));
  auto encoded = stripped.encode();
  EXPECT_EQ(text_of({encoded.begin(), encoded.end()}), "00 00 00");
}

// The entry numbers agree with the first three hash bytes modulo 63: af is 175 and gives 49, 13 is
// 19 and stays 19, 49 is 73 and gives 10.
TEST(EntryState, SymbolStringOfNoBytes) {
  // BLAKE3 of nothing starts af 13 49: entries 49, 19 and 10 of the table.
  EXPECT_EQ(symbol_string({}), "\U0001F3B2\u2665\U0001F917");
  // The dice and the face take four UTF-8 bytes each and the heart three, which makes 11.
  EXPECT_EQ(symbol_string({}).size(), 11u);
}

TEST(EntryState, UnionOfStoredAndNewState) {
  struct Row {
    const char* name;
    State stored;
    State incoming;
    // Empty when the union must fail; `error` then holds the expected reason and is null
    // otherwise.
    std::optional<State> merged;
    const char* error;
  };
  const std::optional<uint64_t> none;
  // Complete beats partial, even when a partial size of 5 meets owned data of size 10. Between two
  // complete states, owned data beats inline and inline beats external, whichever side it is on,
  // while the outboard is the stored one throughout. Two owned or two external locations must
  // agree on the size. Paths compare by component, so a/b comes before a-b because a sorts before
  // a-b; comparing plain bytes would reverse them, as - is 2D and / is 2F.
  const Row rows[] = {
      {"partial sizes: new fills in", State::partial(none), State::partial(5), State::partial(5), nullptr},
      {"partial sizes: stored kept", State::partial(5), State::partial(none), State::partial(5), nullptr},
      {"partial sizes: both absent", State::partial(none), State::partial(none), State::partial(none), nullptr},
      {"partial sizes: equal", State::partial(5), State::partial(5), State::partial(5), nullptr},
      {"partial sizes differ", State::partial(5), State::partial(6), std::nullopt, "validated size mismatch 5 6"},
      {"partial then complete", State::partial(5), complete(DataOwned{10}, OutboardOwned{}),
       complete(DataOwned{10}, OutboardOwned{}), nullptr},
      {"complete then partial", complete(kInlineData, OutboardOwned{}), State::partial(none),
       complete(kInlineData, OutboardOwned{}), nullptr},
      {"external + external: paths united, stored outboard",
       complete(external({"b", "a"}, 10), OutboardOwned{}), complete(external({"a", "c"}, 10), OutboardNotNeeded{}),
       complete(external({"a", "b", "c"}, 10), OutboardOwned{}), nullptr},
      {"external paths in component order", complete(external({"a-b"}, 1), OutboardNotNeeded{}),
       complete(external({"a/b", "a-b"}, 1), OutboardNotNeeded{}),
       complete(external({"a/b", "a-b"}, 1), OutboardNotNeeded{}), nullptr},
      {"external sizes differ", complete(external({"a"}, 10), OutboardOwned{}),
       complete(external({"a"}, 12), OutboardOwned{}), std::nullopt, "complete size mismatch 10 12"},
      {"owned sizes differ", complete(DataOwned{10}, kInlineOutboard), complete(DataOwned{12}, OutboardOwned{}),
       std::nullopt, "complete size mismatch 10 12"},
      {"owned sizes equal", complete(DataOwned{10}, kInlineOutboard), complete(DataOwned{10}, OutboardOwned{}),
       complete(DataOwned{10}, kInlineOutboard), nullptr},
      {"new owned beats inline", complete(kInlineData, OutboardNotNeeded{}), complete(DataOwned{12}, OutboardOwned{}),
       complete(DataOwned{12}, OutboardNotNeeded{}), nullptr},
      {"new owned beats external", complete(external({"a"}, 10), OutboardOwned{}),
       complete(DataOwned{10}, OutboardOwned{}), complete(DataOwned{10}, OutboardOwned{}), nullptr},
      {"stored owned beats inline", complete(DataOwned{10}, OutboardOwned{}), complete(kInlineData, kInlineOutboard),
       complete(DataOwned{10}, OutboardOwned{}), nullptr},
      {"stored owned beats external", complete(DataOwned{10}, OutboardOwned{}),
       complete(external({"a"}, 10), OutboardOwned{}), complete(DataOwned{10}, OutboardOwned{}), nullptr},
      {"new inline beats external", complete(external({"a"}, 10), OutboardNotNeeded{}),
       complete(kInlineData, kInlineOutboard), complete(kInlineData, OutboardNotNeeded{}), nullptr},
      {"inline + inline", complete(kInlineData, kInlineOutboard), complete(kInlineData, OutboardNotNeeded{}),
       complete(kInlineData, kInlineOutboard), nullptr},
      {"stored inline beats external", complete(kInlineData, OutboardNotNeeded{}),
       complete(external({"a"}, 10), OutboardOwned{}), complete(kInlineData, OutboardNotNeeded{}), nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = row.stored.union_with(row.incoming);
    // The branch also keeps the null `error` of successful rows away from the string concatenation
    // below.
    if (row.merged) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *row.merged);
    } else {
      ASSERT_FALSE(got);
      // `msg` is the bare reason, with the stored size before the new one; `message` puts the
      // general prefix in front of it.
      EXPECT_EQ(got.error().msg(), row.error);
      EXPECT_EQ(got.error().message(), std::string("inconsistent database state: ") + row.error);
    }
  }
}

}  // namespace
