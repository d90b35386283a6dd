#pragma once
// A hash sequence: a blob of 32-byte hashes back to back. Stored or requested with format
// `HashSeq`, the blobs it names belong to it. The bytes are shared, never copied.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <optional>
#include <ranges>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "blobs/src/hash.hpp"

namespace kivo::blobs {

// Bytes whose length is not a multiple of 32.
class InvalidHashSeq final : public ErrorValue {
public:
  std::string message() const override { return "invalid hash sequence"; }
};

// Entry i is the hash of bytes 32 i to 32 i + 31. Immutable; copies share the bytes.
class HashSeq {
public:
  HashSeq() = default;
  // Keeps a shared reference to `bytes`; fails when the length is not a multiple of 32.
  static std::expected<HashSeq, InvalidHashSeq> try_from(Bytes bytes);
  // The sequence of these hashes, in order.
  template <std::ranges::input_range R>
    requires std::convertible_to<std::ranges::range_reference_t<R>, const Hash&>
  static HashSeq from_iter(R&& hashes) {
    std::vector<uint8_t> out;
    if constexpr (std::ranges::sized_range<R>) out.reserve(std::ranges::size(hashes) * Hash::kSize);
    for (const Hash& h : hashes) out.insert(out.end(), h.as_bytes().begin(), h.as_bytes().end());
    HashSeq s;
    s.bytes_ = Bytes(std::move(out));
    return s;
  }

  // Entry i, or nullopt when i is not below the number of entries.
  std::optional<Hash> get(size_t i) const;
  // The number of entries.
  size_t size() const { return bytes_.size() / Hash::kSize; }
  bool empty() const { return bytes_.empty(); }
  const Bytes& bytes() const { return bytes_; }

  // Iterates the entries in order, handing out copies; borrows the sequence.
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Hash;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Hash;
    const_iterator() = default;
    Hash operator*() const { return *Hash::from_slice(std::span(p_, Hash::kSize)); }
    const_iterator& operator++() { p_ += Hash::kSize; return *this; }
    const_iterator operator++(int) { auto old = *this; ++*this; return old; }
    friend bool operator==(const_iterator a, const_iterator b) { return a.p_ == b.p_; }

  private:
    friend class HashSeq;
    explicit const_iterator(const uint8_t* p) : p_(p) {}
    const uint8_t* p_ = nullptr;
  };
  const_iterator begin() const { return const_iterator(bytes_.data()); }
  const_iterator end() const { return const_iterator(bytes_.data() + size() * Hash::kSize); }

  friend bool operator==(const HashSeq& a, const HashSeq& b) { return a.bytes_ == b.bytes_; }

private:
  Bytes bytes_;  // length a multiple of 32
};

// An owning iterator over the entries of a `HashSeq`: holds the bytes not yet visited.
class HashSeqIter {
public:
  explicit HashSeqIter(const HashSeq& seq) : rest_(seq.bytes()) {}
  // The next entry, or nullopt at the end.
  std::optional<Hash> next();
  // Skips n entries and returns the one after them.
  std::optional<Hash> nth(size_t n);
  size_t remaining() const { return rest_.size() / Hash::kSize; }

private:
  Bytes rest_;
};

}  // namespace kivo::blobs
