/*
 * Computes blob hashes with BLAKE3 and converts hashes, formats and their pairs to text, compact
 * and database bytes, and the binary forms back. Readers report a wrong length or an unknown
 * format as an error value. A pair's database form is assembled by hand but read through the
 * compact decoder, so the two layouts must stay identical byte for byte.
 */
#include "blobs/src/hash.hpp"

#include <blake3.h>

#include "base/hex.hpp"

namespace kivo::blobs {

Hash Hash::make(std::span<const uint8_t> data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  std::array<uint8_t, kSize> out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return Hash(out);
}

std::optional<Hash> Hash::from_slice(std::span<const uint8_t> bytes) {
  // The copy below relies on this check, as it writes as many bytes as the input has.
  if (bytes.size() != kSize) return std::nullopt;
  std::array<uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return Hash(a);
}

std::string Hash::to_hex() const { return hex_encode(bytes_); }

std::string Hash::fmt_short() const { return hex_encode(std::span(bytes_).first(5)); }

std::string Hash::debug_string() const { return "Hash(" + to_hex() + ")"; }

CompactResult<Hash> Hash::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(auto bytes, r.array<kSize>());
  return Hash(bytes);
}

CompactResult<Hash> Hash::from_db_bytes(std::span<const uint8_t> bytes) {
  auto h = from_slice(bytes);
  if (!h) return std::unexpected(CompactError::invalid_value("a stored hash must be 32 bytes"));
  return *h;
}

std::string_view debug_string(BlobFormat format) {
  switch (format) {
    case BlobFormat::Raw: return "Raw";
    case BlobFormat::HashSeq: return "HashSeq";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "Raw";
}

std::string HashAndFormat::to_string() const {
  return format == BlobFormat::HashSeq ? "s" + hash.to_hex() : hash.to_hex();
}

std::string HashAndFormat::debug_string() const {
  return "(" + hash.to_hex() + ", " + std::string(blobs::debug_string(format)) + ")";
}

// The order must match `read_compact`, which takes the hash first.
void HashAndFormat::write_compact(compact::Writer& w) const {
  hash.write_compact(w);
  compact::Codec<BlobFormat>::write(w, format);
}

CompactResult<HashAndFormat> HashAndFormat::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(Hash h, Hash::read_compact(r));
  KIVO_COMPACT_TRY(BlobFormat f, compact::Codec<BlobFormat>::read(r));
  return HashAndFormat{h, f};
}

std::array<uint8_t, 33> HashAndFormat::to_db_bytes() const {
  std::array<uint8_t, 33> out;
  std::copy(hash.as_bytes().begin(), hash.as_bytes().end(), out.begin());
  // The format follows the hash at offset 32, so a `HashSeq` pair ends in byte 1.
  out[32] = static_cast<uint8_t>(format);
  return out;
}

CompactResult<HashAndFormat> HashAndFormat::from_db_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 33)
    return std::unexpected(CompactError::invalid_value("a stored hash and format must be 33 bytes"));
  // The length alone does not make a pair valid: the format is still checked while decoding.
  return compact::decode<HashAndFormat>(bytes);
}

namespace compact {
CompactResult<BlobFormat> Codec<BlobFormat>::read(Reader& r) {
  KIVO_COMPACT_TRY(uint32_t index, r.enum_index());
  switch (index) {
    case 0: return BlobFormat::Raw;
    case 1: return BlobFormat::HashSeq;
    // The index comes from input, so it is matched and not cast; index 2 ends here and never
    // becomes an unnamed enum value.
    default: return std::unexpected(CompactError::invalid_value("unknown blob format"));
  }
}
}  // namespace compact

}  // namespace kivo::blobs
