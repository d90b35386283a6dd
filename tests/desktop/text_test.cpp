// The texts the desktop views show: case changes, path names, countdowns, durations, counts.
#include "desktop/src/gui/text.hpp"
#include "transfer/src/lib/settings.hpp"

#include <gtest/gtest.h>

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;

TEST(Text, UpperFollowsFullUnicodeRules) {
  const std::pair<const char*, const char*> cases[] = {
      {"Save to", "SAVE TO"},
      {"straße", "STRASSE"},  // one letter becomes two
      {"ﬁle", "FILE"},        // a ligature splits
      {"émigré", "ÉMIGRÉ"},
      {"", ""},
      {"123 · –", "123 · –"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(upper(in), out) << in;
}

TEST(Text, CapitalizeChangesOnlyTheFirstCharacter) {
  const std::pair<const char*, const char*> cases[] = {
      {"connecting", "Connecting"},
      {"", ""},
      {"ßtart", "SStart"},
      {"éa b", "Éa b"},
      {"Already", "Already"},
      {"retrying in 3 s", "Retrying in 3 s"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(capitalize(in), out) << in;
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"  blobabc\n", "blobabc"},
      {" \t\n ", ""},
      {"\u00a0\u2003ticket\u3000", "ticket"},  // no-break, em and ideographic spaces
      {"a b", "a b"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, FolderNameAndShortPath) {
  struct Case {
    const char* path;
    const char* folder_name;
    const char* short_path;
  };
  const Case cases[] = {
      {"/", "/", "/"},
      {"/home/ann/Documents/report.pdf", "report.pdf", "Documents/report.pdf"},
      {"/home/ann/Downloads/photos", "photos", "Downloads/photos"},
      {"/home/ann/Downloads/photos/", "photos", "Downloads/photos"},
      {"report.pdf", "report.pdf", "report.pdf"},
      {"a/..", "a/..", "a/a/.."},  // "a/.." has the parent "a" but no name of its own
      {"/home/ann/caf\xff", "caf\uFFFD", "ann/caf\uFFFD"},  // invalid UTF-8 is replaced
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folder_name(c.path), c.folder_name) << c.path;
    EXPECT_EQ(short_path(c.path), c.short_path) << c.path;
  }
}

TEST(Text, CountdownRoundsUpAndEndsInReconnecting) {
  const auto now = std::chrono::steady_clock::now();
  const std::pair<std::chrono::steady_clock::duration, const char*> cases[] = {
      {200ms, "retrying in 1 s"},
      {1000ms, "retrying in 1 s"},
      {1001ms, "retrying in 2 s"},
      {2000ms, "retrying in 2 s"},
      {31500ms, "retrying in 32 s"},
      {0ms, "reconnecting\u2026"},
      {-3s, "reconnecting\u2026"},
  };
  for (const auto& [left, text] : cases) EXPECT_EQ(countdown(now + left, now), text);
}

TEST(Text, DurationTakesTheLargestUnitReachedOneAndAHalfTimes) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 seconds"},
      {1, "1 second"},
      {1.4, "1 second"},
      {1.5, "2 seconds"},
      {59, "59 seconds"},
      {89, "89 seconds"},
      {89.5, "2 minutes"},  // with half a second the minute is reached 1.5 times
      {90, "2 minutes"},
      {150, "3 minutes"},  // 2.5 rounds half up
      {100 * 60, "2 hours"},
      {24 * 3600, "24 hours"},
      {36 * 3600, "2 days"},
      {35 * 3600, "35 hours"},
      {9 * 86400, "9 days"},
      {10 * 86400, "2 weeks"},  // 10 days and half a day reach one and a half weeks
      {11 * 86400, "2 weeks"},
      {548 * 86400, "2 years"},
      {3 * 365 * 86400, "3 years"},
  };
  for (const auto& [seconds, text] : cases)
    EXPECT_EQ(duration_text(std::chrono::duration<double>(seconds)), text) << seconds;
}

TEST(Text, FileCountGroupsDigitsAndPluralises) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 files"}, {1, "1 file"}, {2, "2 files"}, {999, "999 files"}, {1000, "1,000 files"},
      {1234, "1,234 files"}, {1234567, "1,234,567 files"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(file_count_text(count), text);
}

// The byte amounts the views show come from the transfer library; the desktop relies on its rule.
TEST(Text, ByteAmountsUseBinaryMultiples) {
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KiB"}, {1536, "1.50 KiB"}, {1048576, "1.00 MiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(transfer::byte_amount(bytes), text);
}

}  // namespace
}  // namespace kivo::gui
