/*
 * Pins down the value and the textual and stored forms of a hash, and of a hash paired with its
 * format. Inputs are mostly written as byte patterns and turned into hashes by one helper, and
 * expected texts are built from the same hash. The encoding tests start from one valid encoding,
 * then change its last byte or its length to reach each refusal.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <string>

#include "blobs/src/hash.hpp"
#include "tests/support/byte_text.hpp"

namespace {

using namespace kivo::blobs;
using kivo::test::bytes_of;

// The result is dereferenced unchecked, so the pattern must describe exactly 32 bytes: "00 01 AB
// CD EF 11*27" is 5 single bytes plus 27 repeats.
Hash hash_of_bytes(const char* text) { return *Hash::from_slice(bytes_of(text)); }

TEST(Hash, IsTheBlake3OfTheBytes) {
  // The published BLAKE3 hash of no input, and of "abc".
  EXPECT_EQ(Hash::make(std::string_view()).to_hex(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Hash::make("abc").to_hex(), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // One byte too few and one too many: only the exact width makes a hash.
  EXPECT_FALSE(Hash::from_slice(bytes_of("00*31")));
  EXPECT_FALSE(Hash::from_slice(bytes_of("00*33")));
}

TEST(Hash, TextForms) {
  Hash h = hash_of_bytes("00 01 AB CD EF 11*27");
  // The short form is the first 5 bytes, 10 hex digits.
  EXPECT_EQ(h.fmt_short(), "0001abcdef");
  EXPECT_EQ(h.to_hex(), "0001abcdef" + std::string(54, '1'));
  EXPECT_EQ(h.to_string(), h.to_hex());
  EXPECT_EQ(h.debug_string(), "Hash(" + h.to_hex() + ")");
  EXPECT_EQ(fmt::format("{}", h), h.to_hex());

  auto raw = HashAndFormat::raw(h), seq = HashAndFormat::hash_seq(h);
  EXPECT_EQ(raw.to_string(), h.to_hex());
  EXPECT_EQ(seq.to_string().size(), 65u);
  EXPECT_EQ(seq.to_string(), "s" + h.to_hex());
  EXPECT_EQ(raw.debug_string(), "(" + h.to_hex() + ", Raw)");
  EXPECT_EQ(seq.debug_string(), "(" + h.to_hex() + ", HashSeq)");
  EXPECT_EQ(fmt::format("{} {}", BlobFormat::Raw, BlobFormat::HashSeq), "Raw HashSeq");
}

TEST(Hash, OrderedByBytesAsUnsigned) {
  EXPECT_LT(hash_of_bytes("00*31 01"), hash_of_bytes("00*31 02"));
  // Compared as signed bytes, 0x80 would be -128 and sort before 0x7F.
  EXPECT_LT(hash_of_bytes("7F 00*31"), hash_of_bytes("80 00*31"));
  // With equal hashes the format decides, and Raw sorts first.
  EXPECT_LT(HashAndFormat::raw(Hash()), HashAndFormat::hash_seq(Hash()));
}

TEST(HashAndFormat, CompactAndDatabaseForms) {
  Hash h = hash_of_bytes("AA*32");
  auto seq = HashAndFormat::hash_seq(h);
  auto bytes = compact::encode(seq);
  ASSERT_EQ(bytes.size(), 33u);
  EXPECT_EQ(bytes.back(), 0x01);
  EXPECT_EQ(compact::encode(HashAndFormat::raw(h)).back(), 0x00);
  EXPECT_EQ(compact::decode<HashAndFormat>(bytes).value(), seq);

  auto db = seq.to_db_bytes();
  EXPECT_TRUE(std::equal(db.begin(), db.end(), bytes.begin(), bytes.end()));
  EXPECT_EQ(HashAndFormat::from_db_bytes(db).value(), seq);
  EXPECT_EQ(Hash::from_db_bytes(h.span()).value(), h);

  auto bad_format = bytes;
  bad_format.back() = 0x02;
  EXPECT_EQ(compact::decode<HashAndFormat>(bad_format).error().kind(), CompactErrorKind::InvalidValue);
  EXPECT_EQ(HashAndFormat::from_db_bytes(bad_format).error().kind(), CompactErrorKind::InvalidValue);
  // The 32 hash bytes are whole here; only the format byte is missing, hence the end of input
  // rather than an invalid value.
  auto short_input = std::vector<uint8_t>(bytes.begin(), bytes.begin() + 32);
  EXPECT_EQ(compact::decode<HashAndFormat>(short_input).error().kind(), CompactErrorKind::EndOfInput);
  // A stored value of another width is corrupt, not a value.
  EXPECT_FALSE(HashAndFormat::from_db_bytes(short_input));
  auto long_input = bytes;
  long_input.push_back(0);
  EXPECT_FALSE(HashAndFormat::from_db_bytes(long_input));
  EXPECT_FALSE(Hash::from_db_bytes(bytes));
}

}  // namespace
