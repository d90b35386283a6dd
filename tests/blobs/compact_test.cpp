/*
 * Pins down the byte format of the compact encoding by comparing encoder output with hand-written
 * hex and feeding malformed input to the decoders. `bytes_of` turns hex text into bytes, with
 * `FF*9` meaning nine such bytes, and `text_of` turns bytes back into plain hex. Most checks go
 * through the free functions `encode`, `decode` and `encoded_size`; those about cursor movement
 * use a `Reader`, which successive decodes advance. Failures are compared by error kind, and the
 * message texts are pinned separately at the end.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "blobs/src/util/compact.hpp"
#include "tests/support/byte_text.hpp"

namespace {

using namespace kivo::blobs;
using kivo::test::bytes_of;
using kivo::test::text_of;
using Kind = CompactErrorKind;

TEST(Compact, VarintsUseTheShortestForm) {
  struct Row {
    uint64_t value;
    const char* bytes;
  };
  // Seven value bits go in each byte, lowest group first, and bit 7 says that another byte
  // follows. 300 is 2 * 128 + 44, so it gives 44 | 0x80 = AC, then 02. The rows sit on both sides
  // of the points where a byte is added, such as 127 and 128.
  const Row rows[] = {
      {0, "00"},
      {1, "01"},
      {127, "7F"},
      {128, "80 01"},
      {300, "AC 02"},
      {16383, "FF 7F"},
      {16384, "80 80 01"},
      {0xFFFFFFFF, "FF FF FF FF 0F"},
      {uint64_t{1} << 63, "80*9 01"},
      {std::numeric_limits<uint64_t>::max(), "FF*9 01"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto encoded = compact::encode(row.value);
    // Passing the expected text through `bytes_of` and `text_of` expands shorthand such as `80*9`,
    // so both sides have the same form.
    EXPECT_EQ(text_of(encoded), text_of(bytes_of(row.bytes)));
    EXPECT_EQ(compact::encoded_size(row.value), encoded.size());
    EXPECT_EQ(compact::varint_size(row.value), encoded.size());
    EXPECT_EQ(compact::decode<uint64_t>(encoded), row.value);
  }
}

// Reads one varint of the given width in bits; returns the value or the error kind, and how far
// the cursor moved.
struct VarintRead {
  std::optional<uint64_t> value;
  // Set exactly when `value` is empty.
  std::optional<Kind> error;
  size_t consumed;
};

VarintRead read_varint(int width, const std::vector<uint8_t>& bytes) {
  compact::Reader r(bytes);
  VarintRead out{};
  // Generic because the three reads return different result types; a value of any width is widened
  // to 64 bits.
  auto take = [&](auto result) {
    if (result) out.value = *result;
    else out.error = result.error().kind();
  };
  if (width == 16) take(r.u16());
  else if (width == 32) take(r.u32());
  else take(r.u64());
  // Taken after failed reads too, so a test can see whether the cursor was put back.
  out.consumed = r.position();
  return out;
}

TEST(Compact, VarintReaderLimits) {
  struct Row {
    int width;
    const char* bytes;
    std::optional<uint64_t> value;
    std::optional<Kind> error;
  };
  // A u16 takes at most three bytes: two carry 14 bits, so the third may hold two more, up to 03.
  // In the same way the fifth byte of a u32 holds four bits (0F) and the tenth byte of a u64 holds
  // one (01).
  const Row rows[] = {
      // Overlong forms are accepted at every width.
      {16, "80 00", 0, {}},
      {32, "80 00", 0, {}},
      {64, "80 00", 0, {}},
      // The last allowed byte may only carry the bits the width has left.
      {16, "FF FF 03", 0xFFFF, {}},
      {16, "FF FF 04", {}, Kind::VarintTooLong},
      {32, "FF FF FF FF 0F", 0xFFFFFFFF, {}},
      {32, "FF FF FF FF 10", {}, Kind::VarintTooLong},
      {64, "FF*9 01", std::numeric_limits<uint64_t>::max(), {}},
      {64, "80*9 01", uint64_t{1} << 63, {}},
      {64, "FF*9 02", {}, Kind::VarintTooLong},
      // A last allowed byte with bit 7 set fails without looking further.
      {16, "80 80 80 00", {}, Kind::VarintTooLong},
      {32, "80*5 00", {}, Kind::VarintTooLong},
      {64, "80*10 00", {}, Kind::VarintTooLong},
      // Running out of input.
      {64, "", {}, Kind::EndOfInput},
      {64, "80", {}, Kind::EndOfInput},
      {16, "FF FF", {}, Kind::EndOfInput},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.bytes) + " as u" + std::to_string(row.width));
    auto bytes = bytes_of(row.bytes);
    auto got = read_varint(row.width, bytes);
    // Comparing both optionals also proves that the other one stayed empty.
    EXPECT_EQ(got.value, row.value);
    EXPECT_EQ(got.error, row.error);
    // A failed read leaves the cursor where it was.
    if (row.error) {
      EXPECT_EQ(got.consumed, 0u);
    }
  }
}

TEST(Compact, OptionalsTextsAndSequences) {
  using OptU64 = std::optional<uint64_t>;
  // None, an empty sequence and an empty text are each the single byte 0.
  EXPECT_EQ(compact::encode(OptU64()), bytes_of("00"));
  EXPECT_EQ(compact::encode(std::vector<uint64_t>()), bytes_of("00"));
  EXPECT_EQ(compact::encode(std::string()), bytes_of("00"));

  EXPECT_EQ(compact::encode(OptU64(300)), bytes_of("01 AC 02"));
  EXPECT_EQ(compact::decode<OptU64>(bytes_of("01 AC 02")).value(), OptU64(300));
  EXPECT_EQ(compact::decode<OptU64>(bytes_of("00")).value(), OptU64());
  // The tag is refused even though the 05 after it would be a valid number.
  EXPECT_EQ(compact::decode<OptU64>(bytes_of("02 05")).error().kind(), Kind::InvalidOptionTag);
  EXPECT_EQ(compact::decode<OptU64>(bytes_of("01")).error().kind(), Kind::EndOfInput);

  // The prefix counts bytes, not characters: é takes two, so the length is 3.
  EXPECT_EQ(compact::encode(std::string("hé")), bytes_of("03 68 C3 A9"));
  EXPECT_EQ(compact::decode<std::string>(bytes_of("03 68 C3 A9")), "hé");
  // C3 opens a two-byte character, but 28 is not a continuation byte. In the next check, ED A0 is
  // how an encoded surrogate would start, which UTF-8 forbids.
  EXPECT_EQ(compact::decode<std::string>(bytes_of("02 C3 28")).error().kind(), Kind::InvalidUtf8);
  EXPECT_EQ(compact::decode<std::string>(bytes_of("02 ED A0")).error().kind(), Kind::InvalidUtf8);
  EXPECT_EQ(compact::decode<std::string>(bytes_of("05 61 62")).error().kind(), Kind::EndOfInput);

  std::vector<uint64_t> seq{1, 300, 0};
  EXPECT_EQ(compact::encode(seq), bytes_of("03 01 AC 02 00"));
  EXPECT_EQ(compact::decode<std::vector<uint64_t>>(bytes_of("03 01 AC 02 00")), seq);
  EXPECT_EQ(compact::encoded_size(seq), 5u);
}

TEST(Compact, HugeCountInShortInputFailsWithoutReserving) {
  // A count of 2^40, then three bytes. Reserving for the count would ask for 8 TiB.
  std::vector<uint8_t> input;
  compact::write_varint(uint64_t{1} << 40, input);
  input.insert(input.end(), {1, 2, 3});
  compact::Reader r(input);
  // Reading the count succeeds although the input cannot hold that many elements; the error comes
  // only when the elements are read.
  auto count = r.seq_count();
  ASSERT_TRUE(count);
  EXPECT_EQ(r.reserve_hint(*count), 0u);
  EXPECT_EQ(compact::decode<std::vector<uint64_t>>(input).error().kind(), Kind::EndOfInput);
  EXPECT_EQ(compact::decode<std::string>(input).error().kind(), Kind::EndOfInput);
}

TEST(Compact, DecodeIgnoresTrailingBytesAndCursorReadsFieldByField) {
  EXPECT_EQ(compact::decode<uint64_t>(bytes_of("AC 02 FF FF")), 300u);
  auto bytes = bytes_of("05 02 61 62 FF");
  compact::Reader r(bytes);
  EXPECT_EQ(compact::decode<uint8_t>(r), 5);
  EXPECT_EQ(compact::decode<std::string>(r), "ab");
  EXPECT_EQ(r.remaining(), 1u);
  // The remaining FF has its continuation bit set, so the varint needs a byte that is not there.
  EXPECT_EQ(compact::decode<uint16_t>(r).error().kind(), Kind::EndOfInput);
}

TEST(Compact, LengthPrefixedWritesTheExactSizeFirst) {
  // The byte already in the buffer shows that the call appends. The sequence encodes to 01 AC 02,
  // three bytes, hence the prefix 03.
  std::vector<uint8_t> out{0xEE};
  compact::encode_length_prefixed(std::vector<uint64_t>{300}, out);
  EXPECT_EQ(text_of(out), "EE 03 01 AC 02");
}

TEST(Compact, ErrorTexts) {
  EXPECT_EQ(CompactError::end_of_input().message(), "Hit the end of buffer, expected more data");
  EXPECT_EQ(CompactError::varint_too_long().message(),
            "Found a varint that didn't terminate. Is the usize too big for this platform?");
  EXPECT_EQ(CompactError::invalid_utf8().message(), "Tried to parse invalid utf-8");
  EXPECT_EQ(CompactError::invalid_option_tag().message(), "Found an Option discriminant that wasn't 0 or 1");
  EXPECT_EQ(CompactError::invalid_value().message(), "Decoding failed: invalid value");
  // A given detail replaces the default "invalid value" after the fixed prefix.
  EXPECT_EQ(CompactError::invalid_value("unknown blob format").message(), "Decoding failed: unknown blob format");
}

}  // namespace
