#pragma once
// Received stream bytes waiting for the application, in blocks of 64 KiB that are reused:
// handing blocks out and allocating fresh ones made glibc return and re-fault the pages of every
// block, which cost more than the copy out does.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/bytes.hpp"

namespace kivo::net::detail {

class ByteQueue {
public:
  static constexpr size_t kBlock = 64 * 1024;
  // Spare blocks kept for reuse: enough for a full stream window of 2 MiB.
  static constexpr size_t kMaxSpare = 32;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Copies `len` bytes in.
  void append(const uint8_t* data, size_t len) {
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.push_back(new_block());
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

  // Up to `max` bytes from the front, consumed.
  Bytes take(size_t max) {
    if (size_ == 0 || max == 0) return {};
    std::vector<uint8_t> out(std::min(max, size_));
    read(out.data(), out.size());
    return Bytes(std::move(out));
  }

  void clear() {
    while (!blocks_.empty()) {
      recycle(std::move(blocks_.front()));
      blocks_.pop_front();
    }
    head_ = 0;
    size_ = 0;
  }

private:
  std::vector<uint8_t> new_block() {
    if (!spare_.empty()) {
      std::vector<uint8_t> b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    std::vector<uint8_t> b;
    b.reserve(kBlock);
    return b;
  }

  void recycle(std::vector<uint8_t> b) {
    if (spare_.size() >= kMaxSpare) return;
    b.clear();
    spare_.push_back(std::move(b));
  }

  void consume_front(size_t n) {
    head_ += n;
    size_ -= n;
    if (head_ == blocks_.front().size()) {
      recycle(std::move(blocks_.front()));
      blocks_.pop_front();
      head_ = 0;
    }
  }

  std::deque<std::vector<uint8_t>> blocks_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t head_ = 0;  // bytes of the front block already consumed
  size_t size_ = 0;  // bytes waiting
};

}  // namespace kivo::net::detail
