#pragma once
// The compact binary encoding of every record the blob side writes to a peer, into a ticket or
// into its database. A record is its fields back to back in declaration order, with no names, no
// type tags and no lengths for fixed-size values; the reader must know the type it expects.
//
//   u8                      one raw byte
//   u16, u32, u64           base-128 varint, least significant group first, bit 7 set on every
//                           byte but the last; at most 3, 5 and 10 bytes. Lengths and counts are
//                           u64.
//   fixed byte arrays       the bytes, no count
//   enumerations            the variant index as a u32 varint, then the variant's fields
//   optional values         0 for none; 1 followed by the value
//   sequences, sets         the count as a u64 varint, then the elements (a set in sorted order)
//   texts                   the byte length as a u64 varint, then the UTF-8 bytes
//
// A type takes part by defining `void write_compact(compact::Writer&) const` and
// `static CompactResult<T> read_compact(compact::Reader&)`, or by specialising
// `compact::Codec<T>`. Readers never read past their input, never trust a count to reserve
// storage before the bytes are there, and report every failure as one `CompactError`.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace kivo::blobs {

enum class CompactErrorKind {
  // The input ends before the value is complete.
  EndOfInput,
  // A varint that does not end within its maximum length, or whose last allowed byte carries
  // more bits than the width has room for.
  VarintTooLong,
  // A text whose bytes are not UTF-8.
  InvalidUtf8,
  // An optional-value byte other than 0 or 1.
  InvalidOptionTag,
  // A value that decodes but that its type does not accept (an unknown enumeration index, a key
  // that is not a curve point, a URL that does not parse, boundaries that do not increase ...).
  InvalidValue,
};

// The one failure of every compact-form reader. The texts reach users (inside the error of a
// ticket that cannot be read, for example).
class CompactError final : public ErrorValue {
public:
  explicit CompactError(CompactErrorKind kind, std::string detail = {})
      : kind_(kind), detail_(std::move(detail)) {}
  static CompactError end_of_input() { return CompactError(CompactErrorKind::EndOfInput); }
  static CompactError varint_too_long() { return CompactError(CompactErrorKind::VarintTooLong); }
  static CompactError invalid_utf8() { return CompactError(CompactErrorKind::InvalidUtf8); }
  static CompactError invalid_option_tag() { return CompactError(CompactErrorKind::InvalidOptionTag); }
  // `what` says which value was refused; it is shown after "Decoding failed: ".
  static CompactError invalid_value(std::string what = "invalid value") {
    return CompactError(CompactErrorKind::InvalidValue, std::move(what));
  }

  CompactErrorKind kind() const { return kind_; }
  std::string message() const override;
  // Same kind; the detail of an invalid value is not compared.
  bool operator==(const CompactError& other) const { return kind_ == other.kind_; }

private:
  CompactErrorKind kind_;
  std::string detail_;
};

template <class T> using CompactResult = std::expected<T, CompactError>;

}  // namespace kivo::blobs

// Reads `expr` (a CompactResult); on failure returns its error from the enclosing function,
// otherwise declares `decl` with the value: KIVO_COMPACT_TRY(uint64_t n, r.u64());
#define KIVO_COMPACT_CAT2(a, b) a##b
#define KIVO_COMPACT_CAT(a, b) KIVO_COMPACT_CAT2(a, b)
#define KIVO_COMPACT_TRY(decl, expr)                                                   \
  auto KIVO_COMPACT_CAT(compact_try_, __LINE__) = (expr);                              \
  if (!KIVO_COMPACT_CAT(compact_try_, __LINE__))                                       \
    return std::unexpected(std::move(KIVO_COMPACT_CAT(compact_try_, __LINE__).error())); \
  decl = std::move(*KIVO_COMPACT_CAT(compact_try_, __LINE__))

namespace kivo::blobs::compact {

// Appends a varint of `value` (always the shortest form) to `out`.
void write_varint(uint64_t value, std::vector<uint8_t>& out);
// The number of bytes of the varint of `value`: 1 to 10.
size_t varint_size(uint64_t value);

// Where encoded bytes go. The writing pass and the counting pass run the same code over
// different sinks, so `encoded_size` is exact by construction. Writing cannot fail.
class Writer {
public:
  virtual ~Writer() = default;
  virtual void put(const uint8_t* data, size_t len) = 0;

  void u8(uint8_t b) { put(&b, 1); }
  void varint(uint64_t value);
  void bytes(std::span<const uint8_t> data) { put(data.data(), data.size()); }
  void enum_index(uint32_t index) { varint(index); }
  void option_tag(bool some) { u8(some ? 1 : 0); }
  void seq_count(uint64_t count) { varint(count); }
  void text(std::string_view text);
};

// Appends to a growable byte buffer (std::vector, small_vector ...).
template <class Buffer> class BufferWriter final : public Writer {
public:
  explicit BufferWriter(Buffer& out) : out_(out) {}
  void put(const uint8_t* data, size_t len) override { out_.insert(out_.end(), data, data + len); }

private:
  Buffer& out_;
};

// Counts what would be written.
class SizeCounter final : public Writer {
public:
  void put(const uint8_t*, size_t len) override { size_ += len; }
  size_t size() const { return size_; }

private:
  size_t size_ = 0;
};

// A cursor over the input: each read takes a value from the front and moves past it. A failed
// read of one primitive (a byte, a varint, a byte run, an option byte, a text) leaves the cursor
// where it was; a failed read of a composite value leaves it somewhere inside, and the value is
// not returned. The input must outlive the reader and every span it hands out.
class Reader {
public:
  explicit Reader(std::span<const uint8_t> input) : input_(input) {}

  CompactResult<uint8_t> u8();
  CompactResult<uint16_t> u16() { return varint<uint16_t>(); }
  CompactResult<uint32_t> u32() { return varint<uint32_t>(); }
  CompactResult<uint64_t> u64() { return varint<uint64_t>(); }
  // A varint of width 16, 32 or 64 bits. Overlong forms (0x80 0x00) are accepted.
  template <class T> CompactResult<T> varint();
  // The next `n` bytes, without copying.
  CompactResult<std::span<const uint8_t>> bytes(size_t n);
  template <size_t N> CompactResult<std::array<uint8_t, N>> array();
  CompactResult<uint32_t> enum_index() { return u32(); }
  // False for 0, true for 1, `InvalidOptionTag` otherwise.
  CompactResult<bool> option_tag();
  // A sequence count. Reserve at most `reserve_hint(count)` elements up front.
  CompactResult<uint64_t> seq_count() { return u64(); }
  // The count when at least that many bytes remain, else 0: every element takes at least one
  // byte, so a count beyond the input can only end in `EndOfInput`, and must not allocate first.
  size_t reserve_hint(uint64_t count) const { return count <= remaining() ? static_cast<size_t>(count) : 0; }
  // A UTF-8 text with its length in front.
  CompactResult<std::string> text();

  size_t remaining() const { return input_.size() - pos_; }
  size_t position() const { return pos_; }
  std::span<const uint8_t> rest() const { return input_.subspan(pos_); }

private:
  CompactResult<uint64_t> varint_impl(unsigned max_bytes, unsigned last_byte_bits);

  std::span<const uint8_t> input_;
  size_t pos_ = 0;
};

template <class T> CompactResult<T> Reader::varint() {
  static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>);
  // N bytes of 7 bits each, the last one holding what is left of the width: K = W - 7 (N - 1).
  constexpr unsigned width = sizeof(T) * 8;
  constexpr unsigned max_bytes = (width + 6) / 7;
  constexpr unsigned last_bits = width - 7 * (max_bytes - 1);
  auto v = varint_impl(max_bytes, last_bits);
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

template <size_t N> CompactResult<std::array<uint8_t, N>> Reader::array() {
  KIVO_COMPACT_TRY(auto span, bytes(N));
  std::array<uint8_t, N> out;
  std::copy(span.begin(), span.end(), out.begin());
  return out;
}

// How a type is written and read. The primary template uses the type's own members.
template <class T> struct Codec {
  static void write(Writer& w, const T& v) { v.write_compact(w); }
  static CompactResult<T> read(Reader& r) { return T::read_compact(r); }
};

template <> struct Codec<uint8_t> {
  static void write(Writer& w, uint8_t v) { w.u8(v); }
  static CompactResult<uint8_t> read(Reader& r) { return r.u8(); }
};
template <class T>
  requires(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>)
struct Codec<T> {
  static void write(Writer& w, T v) { w.varint(v); }
  static CompactResult<T> read(Reader& r) { return r.varint<T>(); }
};
template <> struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.text(v); }
  static CompactResult<std::string> read(Reader& r) { return r.text(); }
};
template <size_t N> struct Codec<std::array<uint8_t, N>> {
  static void write(Writer& w, const std::array<uint8_t, N>& v) { w.bytes(v); }
  static CompactResult<std::array<uint8_t, N>> read(Reader& r) { return r.array<N>(); }
};
template <class T> struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    w.option_tag(v.has_value());
    if (v) Codec<T>::write(w, *v);
  }
  static CompactResult<std::optional<T>> read(Reader& r) {
    KIVO_COMPACT_TRY(bool some, r.option_tag());
    if (!some) return std::optional<T>();
    KIVO_COMPACT_TRY(T value, Codec<T>::read(r));
    return std::optional<T>(std::move(value));
  }
};
template <class T> struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) {
    w.seq_count(v.size());
    for (const auto& e : v) Codec<T>::write(w, e);
  }
  static CompactResult<std::vector<T>> read(Reader& r) {
    KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
    std::vector<T> out;
    out.reserve(r.reserve_hint(count));
    for (uint64_t i = 0; i < count; ++i) {
      KIVO_COMPACT_TRY(T e, Codec<T>::read(r));
      out.push_back(std::move(e));
    }
    return out;
  }
};

// A new byte vector holding the value's encoding.
template <class T> std::vector<uint8_t> encode(const T& value) {
  std::vector<uint8_t> out;
  BufferWriter<std::vector<uint8_t>> w(out);
  Codec<T>::write(w, value);
  return out;
}

// Appends the value's encoding to `out`.
template <class T, class Buffer> void encode_into(const T& value, Buffer& out) {
  BufferWriter<Buffer> w(out);
  Codec<T>::write(w, value);
}

// The exact number of bytes `encode` produces, by a counting pass.
template <class T> size_t encoded_size(const T& value) {
  SizeCounter c;
  Codec<T>::write(c, value);
  return c.size();
}

// Reads one value from the front of `input`; bytes after it are ignored.
template <class T> CompactResult<T> decode(std::span<const uint8_t> input) {
  Reader r(input);
  return Codec<T>::read(r);
}

// Reads one value at the cursor and leaves the cursor after it.
template <class T> CompactResult<T> decode(Reader& r) { return Codec<T>::read(r); }

// Appends the value's encoded size as a u64 varint, then the encoding, so that a reader can take
// exactly that many bytes (the framing of observe items).
template <class T> void encode_length_prefixed(const T& value, std::vector<uint8_t>& out) {
  write_varint(encoded_size(value), out);
  encode_into(value, out);
}

}  // namespace kivo::blobs::compact
