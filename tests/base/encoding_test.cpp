/*
 * Checks the byte-to-text helpers for base32, hex, random names and UTC timestamps with fixed
 * vectors, round trips and bad input. Base32 is asymmetric here: the encoder writes lowercase
 * while the decoder takes uppercase only, so round trips pass the text through upper() in between.
 * Hex decoding takes either case and signals failure with an empty optional, whereas base32
 * reports a kind and a position. The tests share no state; the small helpers at the top just build
 * their inputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/base32.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/time_format.hpp"

namespace {

using kivo::Base32Error;
using kivo::Base32ErrorKind;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::string upper(std::string s) {
  // The cast matters because std::toupper is undefined for negative values other than EOF, and a
  // plain char may be negative.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Bytes that use every bit position, so a shift or mask mistake shows at every length.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // Multiplication binds tighter than ^, and the cast keeps the low eight bits: i = 0 gives 0xA7,
  // and i = 1 gives 0x14E ^ 0x08 = 0x146, stored as 0x46.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(0xA7 * (i + 1) ^ (i << 3));
  return v;
}

TEST(Base32, KnownVectors) {
  // RFC 4648 section 10, without padding and in lowercase.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"", ""},           {"f", "my"},           {"fo", "mzxq"},        {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (auto [plain, text] : rows) {
    EXPECT_EQ(kivo::base32_encode(bytes_of(plain)), text) << plain;
    auto back = kivo::base32_decode(upper(std::string(text)));
    // This has to be an ASSERT, since reading *back is undefined when decoding failed.
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().message();
    EXPECT_EQ(*back, bytes_of(plain));
  }
  // Forty one-bits split into eight groups of five, each with the value 31, the last symbol of the
  // alphabet.
  EXPECT_EQ(kivo::base32_encode(std::vector<uint8_t>(5, 0xff)), "77777777");
}

TEST(Base32, RoundTripsEveryLengthUpTo40) {
  for (size_t n = 0; n <= 40; ++n) {
    for (const auto& data : {pattern(n), std::vector<uint8_t>(n, 0x00), std::vector<uint8_t>(n, 0xff)}) {
      std::string text = kivo::base32_encode(data);
      // This is 8n / 5 rounded up: one byte takes (8 + 4) / 5 = 2 symbols, two take 4 and five
      // take exactly 8.
      EXPECT_EQ(text.size(), (n * 8 + 4) / 5) << n;
      EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return std::isupper(c); }));
      auto back = kivo::base32_decode(upper(text));
      ASSERT_TRUE(back.has_value()) << n << ": " << back.error().message();
      EXPECT_EQ(*back, data) << n;
    }
  }
}

TEST(Base32, RejectsBadTextWithKindAndPosition) {
  struct Row {
    std::string text;
    Base32ErrorKind kind;
    // Zero-based byte index into the text. For a bad length it is the index of the last symbol, so
    // nine symbols give 8.
    size_t position;
    std::string message;
  };
  // The explicit length in the NUL row keeps the second byte; the bare literal would end after "M"
  // and fail on its length instead. As an example of trailing bits, MZ is 01100 11001: the first
  // eight bits make 'f' and the 01 left over is refused, while MY leaves 00 and decodes.
  const Row rows[] = {
      // Lengths whose remainder mod 8 is 1, 3 or 6: the last symbol has no byte to go into.
      {"A", Base32ErrorKind::InvalidLength, 0, "invalid length at 0"},
      {"AAA", Base32ErrorKind::InvalidLength, 2, "invalid length at 2"},
      {"AAAAAA", Base32ErrorKind::InvalidLength, 5, "invalid length at 5"},
      {"AAAAAAAAA", Base32ErrorKind::InvalidLength, 8, "invalid length at 8"},
      {"AAAAAAAAAAA", Base32ErrorKind::InvalidLength, 10, "invalid length at 10"},
      // The length is checked before the symbols.
      {"1", Base32ErrorKind::InvalidLength, 0, "invalid length at 0"},
      // Symbols outside A-Z, 2-7: the first one counts.
      {"MZXW6YT1", Base32ErrorKind::InvalidSymbol, 7, "invalid symbol at 7"},
      {"1A", Base32ErrorKind::InvalidSymbol, 0, "invalid symbol at 0"},
      {"MY0A", Base32ErrorKind::InvalidSymbol, 2, "invalid symbol at 2"},
      {"M8", Base32ErrorKind::InvalidSymbol, 1, "invalid symbol at 1"},
      {"M9", Base32ErrorKind::InvalidSymbol, 1, "invalid symbol at 1"},
      {"MY======", Base32ErrorKind::InvalidSymbol, 2, "invalid symbol at 2"},
      {"MZ XQ", Base32ErrorKind::InvalidSymbol, 2, "invalid symbol at 2"},
      {"MZXQ\n", Base32ErrorKind::InvalidSymbol, 4, "invalid symbol at 4"},
      {"my", Base32ErrorKind::InvalidSymbol, 0, "invalid symbol at 0"},
      {std::string("M\0", 2), Base32ErrorKind::InvalidSymbol, 1, "invalid symbol at 1"},
      {"M\xc3\x89Q", Base32ErrorKind::InvalidSymbol, 1, "invalid symbol at 1"},
      // Bits past the last whole byte: 2, 4, 1 and 3 of them for 2, 4, 5 and 7 trailing symbols.
      {"MZ", Base32ErrorKind::NonZeroTrailingBits, 1, "non-zero trailing bits at 1"},
      {"MB", Base32ErrorKind::NonZeroTrailingBits, 1, "non-zero trailing bits at 1"},
      {"MZXR", Base32ErrorKind::NonZeroTrailingBits, 3, "non-zero trailing bits at 3"},
      {"MZXW7", Base32ErrorKind::NonZeroTrailingBits, 4, "non-zero trailing bits at 4"},
      {"MZXW6YR", Base32ErrorKind::NonZeroTrailingBits, 6, "non-zero trailing bits at 6"},
      {"MZXW6YTBMZ", Base32ErrorKind::NonZeroTrailingBits, 9, "non-zero trailing bits at 9"},
  };
  for (const auto& row : rows) {
    auto r = kivo::base32_decode(row.text);
    // A row that decodes by mistake must end the test here, because error() is undefined on a
    // result that holds a value.
    ASSERT_FALSE(r.has_value()) << row.text;
    EXPECT_EQ(r.error(), Base32Error(row.kind, row.position)) << row.text;
    EXPECT_EQ(r.error().message(), row.message) << row.text;
  }
  // The error can be boxed and found again like any other.
  kivo::AnyError any(kivo::base32_decode("A").error());
  ASSERT_TRUE(any.is<Base32Error>());
  EXPECT_EQ(any.find<Base32Error>()->kind(), Base32ErrorKind::InvalidLength);
}

TEST(Hex, RoundTripsAndAcceptsEitherCase) {
  for (size_t n : {0, 1, 2, 31, 32, 33}) {
    auto data = pattern(n);
    std::string text = kivo::hex_encode(data);
    EXPECT_EQ(text.size(), 2 * n);
    // Comparing an optional with a plain vector is false when the optional is empty, so a failed
    // decode shows up without a check of its own.
    EXPECT_EQ(kivo::hex_decode(text), data);
    EXPECT_EQ(kivo::hex_decode(upper(text)), data);
  }
  const uint8_t short_form[] = {0x00, 0x01, 0xAB, 0xCD, 0xEF};
  EXPECT_EQ(kivo::hex_encode(short_form), "0001abcdef");
  EXPECT_EQ(kivo::hex_decode("0001AbCdEf"), std::vector<uint8_t>(std::begin(short_form), std::end(short_form)));
}

TEST(Hex, RejectsOddLengthAndNonDigits) {
  // "0x00", "-1", "+1" and the two 0xff bytes have an even length, so only their characters can
  // get them refused. A decoder built on a lenient number parser could let the prefix or the signs
  // through.
  for (std::string_view bad : {"0", "abc", "0g", "g0", "0x00", " 00", "00 ", "-1", "+1", "\xff\xff"}) {
    EXPECT_EQ(kivo::hex_decode(bad), std::nullopt) << bad;
  }
  // The explicit length makes this two characters, '0' and NUL. The length is even, so the NUL
  // itself has to be refused.
  EXPECT_EQ(kivo::hex_decode(std::string_view("0\0", 2)), std::nullopt);
}

TEST(Random, NamesAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string name = kivo::random_hex();
    ASSERT_EQ(name.size(), 32u);
    // Decoding takes both cases and encoding writes lowercase, so an uppercase digit in the name
    // would come back changed.
    EXPECT_EQ(kivo::hex_encode(*kivo::hex_decode(name)), name);  // lowercase digits only
    seen.insert(name);
  }
  EXPECT_EQ(seen.size(), 64u);
  // The argument counts bytes, and each byte becomes two digits.
  EXPECT_EQ(kivo::random_hex(5).size(), 10u);
  EXPECT_NE(kivo::random_u64(), kivo::random_u64());  // 2^-64 chance of a false failure
}

TEST(Random, FillsLargeBuffersCompletely) {
  // Larger than one getrandom call may return; a short fill would leave a long run of zeros.
  std::vector<uint8_t> buf(40 << 20, 0);
  kivo::random_bytes(buf);
  // A short fill leaves the end untouched, so the last 4096 bytes are the ones to look at. Random
  // data holds about 4096 / 256 = 16 zeros there, far under the limit of 100, while an unfilled
  // tail would hold 4096.
  size_t zeros = std::count(buf.end() - 4096, buf.end(), uint8_t{0});
  EXPECT_LT(zeros, 100u);
}

TEST(TimeFormat, UtcWithMilliseconds) {
  using namespace std::chrono;
  // Adds the time of day to midnight of the given date as durations, so the result has millisecond
  // precision. Anything finer has to be added by the caller, as the microseconds case does.
  auto at = [](int y, unsigned m, unsigned d, int h, int min, int s, int ms) {
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s} +
           milliseconds{ms};
  };
  EXPECT_EQ(kivo::format_utc_millis(at(2024, 5, 1, 12, 34, 56, 789)), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(kivo::format_utc_millis(at(2026, 12, 17, 19, 25, 27, 123)), "2026-12-17T19:25:27.123Z");
  EXPECT_EQ(kivo::format_utc_millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // Sub-millisecond parts are cut, never rounded up into the next second.
  EXPECT_EQ(kivo::format_utc_millis(at(2024, 12, 31, 23, 59, 59, 999) + microseconds{999}),
            "2024-12-31T23:59:59.999Z");
  // Times before 1970 have a negative count. The split into day and time must round down, since
  // rounding toward zero would leave the date at 1970-01-01 with a negative time of day.
  EXPECT_EQ(kivo::format_utc_millis(system_clock::time_point{} - milliseconds{1}),
            "1969-12-31T23:59:59.999Z");
  // 2000 is a leap year because it is divisible by 400, and 5 milliseconds must be padded to three
  // digits.
  EXPECT_EQ(kivo::format_utc_millis(at(2000, 2, 29, 0, 0, 0, 5)), "2000-02-29T00:00:00.005Z");
}

}  // namespace
