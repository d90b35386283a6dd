/*
 * Draws secrets from GnuTLS's generator and hashes text with Nettle's SHA-256. Random bytes leave
 * either whole, written as hex, or one at a time through a helper that turns them into evenly
 * spread digits and letters. Nothing is kept between calls here, and a generator failure reaches
 * the caller as an exception.
 */
#include "tools/service/src/crypto.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/memops.h>
#include <nettle/sha2.h>

#include <array>
#include <cstdint>
#include <stdexcept>

namespace kivo::service {

namespace {

// Throws rather than returning, so no caller goes on with an unfilled buffer.
void fill_random(void* data, size_t size) {
  if (gnutls_rnd(GNUTLS_RND_KEY, data, size) != 0) throw std::runtime_error("no random numbers");
}

std::string to_hex(const uint8_t* data, size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

// A uniformly chosen index below n (rejection sampling, so no value is favoured).
unsigned random_below(unsigned n) {
  // For n = 10 the limit is 250: bytes 250 to 255 are drawn again, since keeping them would favour
  // 0 to 5. n must be 1 to 256; zero divides by zero, and a larger n makes the limit 0 and the
  // loop endless.
  const unsigned limit = 256 - 256 % n;
  for (;;) {
    uint8_t b;
    fill_random(&b, 1);
    if (b < limit) return b % n;
  }
}

}  // namespace

std::string random_token() {
  std::array<uint8_t, 32> bytes;
  fill_random(bytes.data(), bytes.size());
  return to_hex(bytes.data(), bytes.size());
}

std::string random_digits(int digits) {
  std::string out;
  // Built as text, digit by digit, so leading zeros survive.
  for (int i = 0; i < digits; ++i) out += static_cast<char>('0' + random_below(10));
  return out;
}

std::string random_user_code() {
  // Twenty letters, so eight draws give 20^8, about 25.6 billion, codes.
  static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out += '-';
    out += letters[random_below(static_cast<unsigned>(letters.size()))];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest;
  sha256_digest(&ctx, digest.size(), digest.data());
  return to_hex(digest.data(), digest.size());
}

bool equal_secret(std::string_view a, std::string_view b) {
  // Comparing digests takes the same time whatever the texts' lengths, so a wrong guess tells
  // nothing about the secret's length (nor, with the constant-time compare, about its bytes).
  auto digest = [](std::string_view text) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    std::array<uint8_t, SHA256_DIGEST_SIZE> out;
    sha256_digest(&ctx, out.size(), out.data());
    return out;
  };
  const auto da = digest(a);
  const auto db = digest(b);
  return nettle_memeql_sec(da.data(), db.data(), da.size()) != 0;
}

}  // namespace kivo::service
