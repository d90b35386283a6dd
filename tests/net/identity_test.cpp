/*
 * Checks that two generated keys have different public keys, and that a public key written as 64
 * lowercase hex digits parses back to the same endpoint id.
 */
#include <gtest/gtest.h>

#include "net/secret_key.hpp"

namespace kivo::net {

TEST(SecretKey, FreshKeysDifferAndNameValidEndpointIds) {
  auto a = SecretKey::generate();
  auto b = SecretKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  std::string text = a.public_key().to_string();
  ASSERT_EQ(text.size(), 64u);
  for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
  auto parsed = EndpointId::parse(text);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(*parsed, a.public_key());
}

}  // namespace kivo::net
