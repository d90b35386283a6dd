#pragma once
// The names of blobs: `Hash` (the BLAKE3 hash of a blob's bytes), `BlobFormat` (plain bytes or a
// hash sequence whose children belong to it) and `HashAndFormat`, the root of every transfer and
// what tags keep alive. Plain values, copied freely.
#include <array>
#include <compare>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "blobs/src/util/compact.hpp"

namespace kivo::blobs {

class Hash {
public:
  static constexpr size_t kSize = 32;

  // The all-zero hash (the hash of no blob); useful as a placeholder.
  constexpr Hash() = default;
  constexpr explicit Hash(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}
  // The unkeyed BLAKE3 hash (32-byte output) of `data`.
  static Hash make(std::span<const uint8_t> data);
  static Hash make(std::string_view data) {
    return make(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // The hash of the empty blob, which every store has without storing it.
  static const Hash& empty() {
    static const Hash hash = make(std::string_view());
    return hash;
  }
  // Exactly 32 bytes, else nullopt.
  static std::optional<Hash> from_slice(std::span<const uint8_t> bytes);

  const std::array<uint8_t, kSize>& as_bytes() const { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_; }

  // 64 lowercase hexadecimal digits; also the display form.
  std::string to_hex() const;
  std::string to_string() const { return to_hex(); }
  // The first 5 bytes as 10 lowercase hexadecimal digits.
  std::string fmt_short() const;
  // "Hash(" + the 64 digits + ")".
  std::string debug_string() const;

  // Compact form: the 32 bytes.
  void write_compact(compact::Writer& w) const { w.bytes(bytes_); }
  static CompactResult<Hash> read_compact(compact::Reader& r);
  // Database value: exactly the 32 bytes; any other length is a corrupt value (`InvalidValue`).
  static CompactResult<Hash> from_db_bytes(std::span<const uint8_t> bytes);

  // Ordered by the bytes compared as unsigned from the first.
  friend constexpr auto operator<=>(const Hash&, const Hash&) = default;

private:
  std::array<uint8_t, kSize> bytes_{};
};

enum class BlobFormat : uint8_t {
  // Plain bytes.
  Raw = 0,
  // A hash sequence; the blobs it names belong to it.
  HashSeq = 1,
};

// "Raw" or "HashSeq".
std::string_view debug_string(BlobFormat format);

struct HashAndFormat {
  Hash hash;
  BlobFormat format = BlobFormat::Raw;

  static HashAndFormat raw(const Hash& h) { return {h, BlobFormat::Raw}; }
  static HashAndFormat hash_seq(const Hash& h) { return {h, BlobFormat::HashSeq}; }

  // The 64 hexadecimal digits of the hash, with "s" in front for `HashSeq`.
  std::string to_string() const;
  // "(" + the 64 digits + ", " + "Raw" or "HashSeq" + ")".
  std::string debug_string() const;

  // Compact form: the 32 hash bytes, then the format index: 33 bytes.
  void write_compact(compact::Writer& w) const;
  static CompactResult<HashAndFormat> read_compact(compact::Reader& r);
  // Database value: the compact form, exactly 33 bytes.
  std::array<uint8_t, 33> to_db_bytes() const;
  static CompactResult<HashAndFormat> from_db_bytes(std::span<const uint8_t> bytes);

  friend constexpr auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

namespace compact {
template <> struct Codec<BlobFormat> {
  static void write(Writer& w, BlobFormat f) { w.enum_index(static_cast<uint32_t>(f)); }
  // Index 0 or 1; any other is `InvalidValue`.
  static CompactResult<BlobFormat> read(Reader& r);
};
}  // namespace compact

}  // namespace kivo::blobs

template <> struct std::hash<kivo::blobs::Hash> {
  size_t operator()(const kivo::blobs::Hash& h) const noexcept {
    // The bytes are already uniformly distributed.
    size_t v;
    std::memcpy(&v, h.as_bytes().data(), sizeof v);
    return v;
  }
};
template <> struct std::hash<kivo::blobs::HashAndFormat> {
  size_t operator()(const kivo::blobs::HashAndFormat& h) const noexcept {
    return std::hash<kivo::blobs::Hash>{}(h.hash) ^ static_cast<size_t>(h.format);
  }
};

template <> struct fmt::formatter<kivo::blobs::Hash> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(const kivo::blobs::Hash& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
template <> struct fmt::formatter<kivo::blobs::HashAndFormat> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(const kivo::blobs::HashAndFormat& h, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(h.to_string(), ctx);
  }
};
template <> struct fmt::formatter<kivo::blobs::BlobFormat> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(kivo::blobs::BlobFormat f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kivo::blobs::debug_string(f), ctx);
  }
};
