#include "base/base32.hpp"

#include <array>

namespace kivo {
namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> make_decode_table() {
  std::array<uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 26; ++i) table['A' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) table['2' + i] = static_cast<uint8_t>(26 + i);
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = make_decode_table();

}  // namespace

std::string Base32Error::message() const {
  const char* what = "invalid length";
  switch (kind_) {
    case Base32ErrorKind::InvalidLength: what = "invalid length"; break;
    case Base32ErrorKind::InvalidSymbol: what = "invalid symbol"; break;
    case Base32ErrorKind::NonZeroTrailingBits: what = "non-zero trailing bits"; break;
  }
  return std::string(what) + " at " + std::to_string(position_);
}

std::string base32_encode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  // Bits waiting to be written sit in the low `bits` bits of `acc`; fewer than 5 between bytes.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
    acc &= (1u << bits) - 1;
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text) {
  size_t rem = text.size() % 8;
  // Symbols left after whole bytes for 1..4 trailing bytes are 2, 4, 5, 7; 1, 3 and 6 cannot
  // occur, and in each of those cases it is the last symbol that has no byte to belong to.
  if (rem == 1 || rem == 3 || rem == 6)
    return std::unexpected(Base32Error(Base32ErrorKind::InvalidLength, text.size() - 1));

  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) return std::unexpected(Base32Error(Base32ErrorKind::InvalidSymbol, i));
    acc = (acc << 5) | v;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // A valid length leaves 0 to 4 bits, all of them low bits of the last symbol. They must be
  // zero so that each byte string has exactly one text.
  if (acc != 0)
    return std::unexpected(Base32Error(Base32ErrorKind::NonZeroTrailingBits, text.size() - 1));
  return out;
}

}  // namespace kivo
