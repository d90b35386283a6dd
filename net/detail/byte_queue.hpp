#pragma once
// Received stream bytes waiting for the application, in blocks of 64 KiB. Appending copies the
// bytes in (ngtcp2's buffers are only valid during its callback); taking a whole full block
// hands it over without a second copy.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/bytes.hpp"

namespace kivo::net::detail {

class ByteQueue {
public:
  static constexpr size_t kBlock = 64 * 1024;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const uint8_t* data, size_t len) {
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
      }
      auto& b = blocks_.back();
      size_t n = std::min(len, kBlock - b.size());
      b.insert(b.end(), data, data + n);
      data += n;
      len -= n;
      size_ += n;
    }
  }

  // Copies up to `len` bytes out and consumes them; returns how many.
  size_t read(uint8_t* out, size_t len) {
    size_t done = 0;
    while (done < len && size_ > 0) {
      auto& b = blocks_.front();
      size_t n = std::min(len - done, b.size() - head_);
      std::memcpy(out + done, b.data() + head_, n);
      consume_front(n);
      done += n;
    }
    return done;
  }

  // Up to `max` bytes from the front, consumed. A full, untouched front block moves out whole.
  Bytes take(size_t max) {
    if (size_ == 0 || max == 0) return {};
    auto& front = blocks_.front();
    if (head_ == 0 && front.size() == kBlock && max >= kBlock) {
      Bytes out(std::move(front));
      blocks_.pop_front();
      size_ -= kBlock;
      return out;
    }
    std::vector<uint8_t> out(std::min(max, size_));
    read(out.data(), out.size());
    return Bytes(std::move(out));
  }

  void clear() {
    blocks_.clear();
    head_ = 0;
    size_ = 0;
  }

private:
  void consume_front(size_t n) {
    head_ += n;
    size_ -= n;
    auto& b = blocks_.front();
    if (head_ == b.size()) {
      blocks_.pop_front();
      head_ = 0;
    }
  }

  std::deque<std::vector<uint8_t>> blocks_;
  size_t head_ = 0;  // bytes of the front block already consumed
  size_t size_ = 0;  // bytes waiting
};

}  // namespace kivo::net::detail
