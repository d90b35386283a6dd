/*
 * Checks how a Tag is shown as text, how tags sort, and how automatic names are picked, with no
 * store involved. A tag can hold bytes that are not UTF-8, so the cases mix both sorts. Naming
 * goes through a callback that answers from a set of taken names and records each question, which
 * lets the test check the order of the lookups too.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "blobs/src/api/tags.hpp"

namespace {

using namespace kivo::blobs;
using namespace std::chrono;

std::string text_of(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Tag, DisplayAndDebugForms) {
  struct Row {
    Tag tag;
    const char* display;
  };
  // FF cannot occur in UTF-8, so the whole tag is shown in hex without quotes.
  const uint8_t ff00[] = {0xFF, 0x00};
  const Row rows[] = {
      {Tag::from_text("abc"), "\"abc\""},
      {Tag(), "\"\""},
      {Tag::from_bytes(ff00), "ff00"},
      {Tag::from_text("with \"quotes\" and é"), "\"with \"quotes\" and é\""},
      {Tag::from_text("\xED\xA0\x80"), "eda080"},  // a surrogate is not UTF-8
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.tag.to_string(), row.display);
    EXPECT_EQ(row.tag.debug_string(), std::string("Tag(") + row.display + ")");
    EXPECT_EQ(fmt::format("{}", row.tag), row.display);
  }
}

TEST(Tag, OrderedByteByByteWithPrefixesFirst) {
  // 0xC3 sorts after "b" only when bytes compare as unsigned; as a signed char it would be
  // negative and come first.
  const uint8_t high[] = {0xC3};
  std::vector<Tag> sorted{Tag(), Tag::from_text("a"), Tag::from_text("ab"), Tag::from_text("b"), Tag::from_bytes(high)};
  for (size_t i = 0; i + 1 < sorted.size(); ++i) {
    EXPECT_LT(sorted[i], sorted[i + 1]) << i;
    EXPECT_FALSE(sorted[i + 1] < sorted[i]) << i;
  }
  EXPECT_EQ(Tag::from_text("x"), Tag::from_bytes(std::vector<uint8_t>{'x'}));
}

TEST(Tag, AutomaticNamesCountUpOnCollision) {
  auto now = sys_days(2024y / May / 1) + 12h + 34min + 56s + 789ms;
  std::set<std::string> taken;
  std::vector<std::string> asked;
  auto exists = [&](std::span<const uint8_t> name) {
    asked.push_back(text_of(name));
    return taken.contains(text_of(name));
  };
  auto first = Tag::make_auto(now, exists);
  EXPECT_EQ(first, Tag::from_text("auto-2024-05-01T12:34:56.789Z"));
  EXPECT_EQ(asked, (std::vector<std::string>{"auto-2024-05-01T12:34:56.789Z"}));

  // The plain name and -1 are taken, so the search asks three times and settles on -2.
  taken = {"auto-2024-05-01T12:34:56.789Z", "auto-2024-05-01T12:34:56.789Z-1"};
  asked.clear();
  EXPECT_EQ(Tag::make_auto(now, exists), Tag::from_text("auto-2024-05-01T12:34:56.789Z-2"));
  EXPECT_EQ(asked, (std::vector<std::string>{"auto-2024-05-01T12:34:56.789Z", "auto-2024-05-01T12:34:56.789Z-1",
                                             "auto-2024-05-01T12:34:56.789Z-2"}));
}

}  // namespace
