/*
 * Checks how byte counts become text, how an environment variable and a default combine into a
 * setting, and which byte strings pass as UTF-8. The first two run through tables of input and
 * expected result. For a setting, bytes that aren't valid UTF-8 count as unset and give way to the
 * default, while an empty value yields nothing.
 */
#include "transfer/src/lib/settings.hpp"

#include "tests/support/env.hpp"

#include <gtest/gtest.h>

namespace kivo::transfer {
namespace {

TEST(ByteAmount, FollowsTheBinaryRule) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1, "1 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048575, "1024.00 KiB"},  // rounds after the prefix is chosen
      {1048576, "1.00 MiB"},
      {1073741824, "1.00 GiB"},
      {53687091200, "50.00 GiB"},
      {1099511627776, "1.00 TiB"},
      {1ULL << 50, "1.00 PiB"},
      {1ULL << 60, "1.00 EiB"},
      {UINT64_MAX, "16.00 EiB"},
  };
  // The exact count picks the unit and is then divided: 1536 / 1024 gives 1.50 KiB. UINT64_MAX is
  // one byte short of 16 * 2^60, so it shows as 16.00 EiB.
  for (const auto& c : cases) EXPECT_EQ(byte_amount(c.bytes), c.text) << c.bytes;
}

TEST(Setting, TakesValueDefaultOrNothing) {
  const char* name = "KIVO_TEST_SETTING";
  test::ScopedEnv env;
  const struct {
    std::optional<std::string> value;
    std::optional<std::string_view> fallback;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, "relay-a,relay-b", "relay-a,relay-b"},  // unset: the default
      {"", "relay-a,relay-b", std::nullopt},                  // empty: nothing, even with a default
      {" ", "relay-a,relay-b", " "},                          // a space is a value, untrimmed
      {"mine", "relay-a,relay-b", "mine"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"x", std::nullopt, "x"},
      {std::nullopt, "", std::nullopt},                       // an empty default counts as none
      {"caf\xc3\xa9", std::nullopt, "caf\xc3\xa9"},
      {"bad\xff", "fallback", "fallback"},                    // not Unicode: the default
      {"bad\xc3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Set or unset anew for each row, so no row sees the value of the one before.
    env.set(name, c.value);
    EXPECT_EQ(setting(name, c.fallback), c.expected) << c.value.value_or("<unset>");
  }
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_utf8(""));
  EXPECT_TRUE(is_utf8("plain"));
  // A three-byte and a four-byte sequence, both well formed.
  EXPECT_TRUE(is_utf8("\xe2\x80\x9c\xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));      // a surrogate
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_utf8("\xe2\x80"));          // cut short
}

}  // namespace
}  // namespace kivo::transfer
