#pragma once
// `Tag`: the persistent name of a `HashAndFormat` in the store's tags table. Any bytes, ordered
// byte by byte (a prefix first), cheap to copy (the bytes are shared).
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/bytes.hpp"

namespace kivo::blobs {

class Tag {
public:
  // The empty tag.
  Tag() = default;
  explicit Tag(Bytes bytes) : bytes_(std::move(bytes)) {}
  // The UTF-8 bytes of a text.
  static Tag from_text(std::string_view text) { return Tag(Bytes::copy_from(text)); }
  static Tag from_bytes(std::span<const uint8_t> bytes) { return Tag(Bytes::copy_from(bytes)); }

  const Bytes& bytes() const { return bytes_; }
  std::span<const uint8_t> span() const { return bytes_.span(); }
  bool empty() const { return bytes_.empty(); }

  // The text between double quotes (nothing escaped) when the bytes are UTF-8, else lowercase
  // hexadecimal without quotes: "abc", ff00, "".
  std::string to_string() const;
  // "Tag(" + the display form + ")".
  std::string debug_string() const;

  // A fresh name for `now` (converted to UTC): "auto-2024-05-01T12:34:56.789Z", or when that is
  // taken the same name with "-1", "-2", ... appended, the first one that `exists` reports free.
  // `exists` gets the candidate's bytes; it is called on this thread until it returns false.
  static Tag make_auto(std::chrono::system_clock::time_point now,
                       const std::function<bool(std::span<const uint8_t>)>& exists);

  // Byte by byte as unsigned, a prefix before the longer tag.
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b);
  friend bool operator==(const Tag& a, const Tag& b) { return a.bytes_ == b.bytes_; }

private:
  Bytes bytes_;
};

}  // namespace kivo::blobs

template <> struct std::hash<kivo::blobs::Tag> {
  size_t operator()(const kivo::blobs::Tag& t) const noexcept {
    return std::hash<std::string_view>{}(t.bytes().as_string_view());
  }
};

template <> struct fmt::formatter<kivo::blobs::Tag> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(const kivo::blobs::Tag& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
