#pragma once
// `Bytes`: a shared, immutable byte buffer. Copies share the storage; `slice` is O(1) and keeps
// the storage alive. Safe to read from any thread.
#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo {

class Bytes {
public:
  Bytes() = default;
  // Takes ownership of the vector without copying.
  explicit Bytes(std::vector<uint8_t> data)
      : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(data))),
        data_(owner_->data()), size_(owner_->size()) {}
  static Bytes copy_from(std::span<const uint8_t> data) {
    return Bytes(std::vector<uint8_t>(data.begin(), data.end()));
  }
  static Bytes copy_from(std::string_view text) {
    return Bytes(std::vector<uint8_t>(text.begin(), text.end()));
  }
  // Wraps memory that lives forever (string literals, static tables).
  static Bytes from_static(std::span<const uint8_t> data) {
    Bytes b;
    b.data_ = data.data();
    b.size_ = data.size();
    return b;
  }

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { assert(i < size_); return data_[i]; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  operator std::span<const uint8_t>() const { return span(); }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  std::vector<uint8_t> to_vector() const { return {begin(), end()}; }

  // The bytes [from, to); both clamped to the size. O(1), shares storage.
  Bytes slice(size_t from, size_t to) const {
    if (to > size_) to = size_;
    if (from > to) from = to;
    Bytes b = *this;
    b.data_ = data_ + from;
    b.size_ = to - from;
    return b;
  }
  Bytes slice_from(size_t from) const { return slice(from, size_); }
  // Removes and returns the first n bytes (clamped).
  Bytes split_to(size_t n) {
    Bytes head = slice(0, n);
    *this = slice_from(head.size());
    return head;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::equal(a.begin(), a.end(), b.begin()));
  }

private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace kivo
