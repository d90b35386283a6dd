#include <gtest/gtest.h>

#include "net/secret_key.hpp"

namespace kivo::net {

TEST(SecretKey, FreshKeysDifferAndPrintAs64LowercaseHexDigits) {
  auto a = SecretKey::generate();
  auto b = SecretKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  std::string text = public_key_to_hex(a.public_key());
  ASSERT_EQ(text.size(), 64u);
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
  EXPECT_EQ(public_key_from_hex(text), a.public_key());
}

TEST(SecretKey, HexParsingRejectsWrongLengthsAndDigits) {
  std::string good(64, 'a');
  EXPECT_TRUE(public_key_from_hex(good));
  EXPECT_TRUE(public_key_from_hex(std::string(64, 'F')));
  EXPECT_FALSE(public_key_from_hex(good.substr(1)));
  EXPECT_FALSE(public_key_from_hex(good + "a"));
  EXPECT_FALSE(public_key_from_hex(std::string(63, 'a') + "g"));
  EXPECT_FALSE(public_key_from_hex(""));
}

}  // namespace kivo::net
