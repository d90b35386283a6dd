#pragma once
// Key and value codecs of typed tables. A codec turns one C++ type into the bytes the database
// stores and back, and names that type and its width so that a table opened later under another
// type is refused instead of misread.
#include <array>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

namespace kivo::db {

// The recorded identity of a key or value type: its name and its width in bytes (none when the
// encoded length varies).
struct TypeInfo {
  std::string name;
  std::optional<uint32_t> fixed_width;

  friend bool operator==(const TypeInfo&, const TypeInfo&) = default;
  // "\"Tag\" (variable width)" or "\"oruk_blobs::Hash\" (32 bytes)"
  std::string describe() const;
};

// The bytes of one encoded key or value. Up to 128 bytes live inline, so typical keys and values
// are encoded without a heap allocation; `refer` points at bytes the caller owns instead of copying
// them (they must stay valid until the database call that takes the buffer returns).
class EncodeBuffer {
public:
  static constexpr size_t kInline = 128;

  EncodeBuffer() = default;
  EncodeBuffer(const EncodeBuffer&) = delete;
  EncodeBuffer& operator=(const EncodeBuffer&) = delete;

  void push_back(uint8_t b) { append(std::span<const uint8_t>(&b, 1)); }
  void append(std::span<const uint8_t> bytes) {
    if (ref_) materialise();
    if (heap_.empty() && size_ + bytes.size() <= kInline) {
      if (!bytes.empty()) std::memcpy(inline_.data() + size_, bytes.data(), bytes.size());
      size_ += bytes.size();
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + size_);
    heap_.insert(heap_.end(), bytes.begin(), bytes.end());
    size_ = heap_.size();
  }
  void append(std::string_view text) {
    append(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Makes the buffer stand for `bytes` without copying; only valid on an empty buffer.
  void refer(std::span<const uint8_t> bytes) {
    ref_ = bytes.data() ? bytes.data() : inline_.data();
    size_ = bytes.size();
  }
  std::span<const uint8_t> bytes() const {
    if (ref_) return {ref_, size_};
    if (!heap_.empty()) return {heap_.data(), heap_.size()};
    return {inline_.data(), size_};
  }
  size_t size() const { return size_; }
  bool on_heap() const { return !heap_.empty(); }

private:
  void materialise() {
    std::span<const uint8_t> old(ref_, size_);
    ref_ = nullptr;
    size_ = 0;
    std::vector<uint8_t> copy(old.begin(), old.end());
    append(copy);
  }

  std::array<uint8_t, kInline> inline_;
  size_t size_ = 0;
  std::vector<uint8_t> heap_;
  const uint8_t* ref_ = nullptr;
};

// A codec: `Value`, its `TypeInfo`, `encode` (never fails; a fixed-width codec writes exactly its
// width) and `decode` of stored bytes (fails with a short reason on bytes it cannot read).
template <class C>
concept Codec = requires(const typename C::Value& value, std::span<const uint8_t> bytes, EncodeBuffer& out) {
  { C::type() } -> std::same_as<TypeInfo>;
  { C::encode(value, out) } -> std::same_as<void>;
  { C::decode(bytes) } -> std::same_as<std::expected<typename C::Value, std::string>>;
};

// The database's own byte-slice type: any bytes, variable width. Decoding copies the stored bytes.
struct BytesCodec {
  using Value = Bytes;
  static TypeInfo type() { return {"bytes", std::nullopt}; }
  static void encode(const Bytes& value, EncodeBuffer& out) { out.refer(value.span()); }
  static std::expected<Bytes, std::string> decode(std::span<const uint8_t> bytes) {
    return Bytes::copy_from(bytes);
  }
};

// UTF-8 text stored as its bytes, variable width. Decoding does not check UTF-8.
struct StringCodec {
  using Value = std::string;
  static TypeInfo type() { return {"string", std::nullopt}; }
  static void encode(const std::string& value, EncodeBuffer& out) {
    out.refer({reinterpret_cast<const uint8_t*>(value.data()), value.size()});
  }
  static std::expected<std::string, std::string> decode(std::span<const uint8_t> bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

// Unsigned 64-bit numbers as 8 big-endian bytes, so that byte order is numeric order.
struct U64Codec {
  using Value = uint64_t;
  static TypeInfo type() { return {"u64", 8}; }
  static void encode(uint64_t value, EncodeBuffer& out) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  }
  static std::expected<uint64_t, std::string> decode(std::span<const uint8_t> bytes) {
    if (bytes.size() != 8) return std::unexpected("expected 8 bytes, found " + std::to_string(bytes.size()));
    uint64_t v = 0;
    for (uint8_t b : bytes) v = (v << 8) | b;
    return v;
  }
};

// One side of a key range: a key included, a key excluded, or no bound at all.
template <class T> class Bound {
public:
  enum class Kind { Included, Excluded, Unbounded };
  static Bound included(T key) { return Bound(Kind::Included, std::move(key)); }
  static Bound excluded(T key) { return Bound(Kind::Excluded, std::move(key)); }
  static Bound unbounded() { return Bound(Kind::Unbounded, std::nullopt); }
  // An optional key as an included bound, or no bound when absent.
  static Bound included_or_open(std::optional<T> key) { return key ? included(std::move(*key)) : unbounded(); }
  static Bound excluded_or_open(std::optional<T> key) { return key ? excluded(std::move(*key)) : unbounded(); }

  Kind kind() const { return kind_; }
  const T& key() const { return *key_; }

private:
  Bound(Kind k, std::optional<T> key) : kind_(k), key_(std::move(key)) {}
  Kind kind_;
  std::optional<T> key_;
};

}  // namespace kivo::db
