#pragma once
// Base32 of RFC 4648 without padding, as tickets use it. Encoding writes lowercase letters;
// decoding accepts the uppercase alphabet only (A-Z, 2-7), so callers that take text in any
// letter case upper-case the ASCII letters first.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kivo {

enum class Base32ErrorKind {
  // The symbol count leaves 1, 3 or 6 symbols after the last group of 8: no byte count gives
  // that many symbols.
  InvalidLength,
  // A byte outside A-Z and 2-7 (padding "=", lowercase letters, 0, 1, 8, 9, white space ...).
  InvalidSymbol,
  // The last symbol carries bits beyond the last whole byte that are not zero.
  NonZeroTrailingBits,
};

// Why a text is not base32, and where: `position` is a byte index into the decoded text. For an
// invalid length it is the index of the symbol that no byte count could use (the last one); for
// an invalid symbol the index of the first bad byte; for trailing bits the index of the last
// symbol. Prints as "invalid length at 8", "invalid symbol at 3", "non-zero trailing bits at 1".
class Base32Error final : public ErrorValue {
public:
  Base32Error(Base32ErrorKind kind, size_t position) : kind_(kind), position_(position) {}
  Base32ErrorKind kind() const { return kind_; }
  size_t position() const { return position_; }
  std::string message() const override;
  bool operator==(const Base32Error& other) const {
    return kind_ == other.kind_ && position_ == other.position_;
  }

private:
  Base32ErrorKind kind_;
  size_t position_;
};

// Lowercase base32 of the bytes, without padding: ceil(8 * size / 5) symbols.
std::string base32_encode(std::span<const uint8_t> bytes);

// The bytes of an unpadded uppercase base32 text. Reads only the text; allocates at most
// 5 * size / 8 bytes, and only once the length is known to be valid. Checks, in this order: the
// length, then each symbol from the start, then the trailing bits.
std::expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text);

}  // namespace kivo
