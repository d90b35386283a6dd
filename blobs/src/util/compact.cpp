/*
 * Implements the primitives under the record codecs. Writer methods reduce each value to put()
 * calls, so the same code serves a buffer or a counter. Reader methods check the remaining input
 * before they take bytes, and on failure leave the cursor where the value began, which callers may
 * rely on for primitives.
 */
#include "blobs/src/util/compact.hpp"

#include "blobs/src/util/utf8.hpp"

namespace kivo::blobs {

std::string CompactError::message() const {
  switch (kind_) {
    case CompactErrorKind::EndOfInput: return "Hit the end of buffer, expected more data";
    case CompactErrorKind::VarintTooLong:
      return "Found a varint that didn't terminate. Is the usize too big for this platform?";
    case CompactErrorKind::InvalidUtf8: return "Tried to parse invalid utf-8";
    case CompactErrorKind::InvalidOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
    case CompactErrorKind::InvalidValue:
      return "Decoding failed: " + (detail_.empty() ? std::string("invalid value") : detail_);
  }
  return "Decoding failed";
}

namespace compact {

// Counts the 7-bit groups by the same loop as Writer::varint, and the two must agree. For 300 the
// result is 2.
size_t varint_size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

void write_varint(uint64_t value, std::vector<uint8_t>& out) {
  BufferWriter<std::vector<uint8_t>> w(out);
  w.varint(value);
}

void Writer::varint(uint64_t value) {
  // 64 bits in groups of 7 need at most 10 bytes. 300 becomes 0xAC 0x02: the low seven bits with
  // bit 7 set, then 300 >> 7 = 2.
  uint8_t buf[10];
  size_t n = 0;
  while (value >= 0x80) {
    buf[n++] = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  buf[n++] = static_cast<uint8_t>(value);
  put(buf, n);
}

void Writer::text(std::string_view text) {
  seq_count(text.size());
  put(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

CompactResult<uint8_t> Reader::u8() {
  if (remaining() < 1) return std::unexpected(CompactError::end_of_input());
  return input_[pos_++];
}

// Decodes on a local position and commits it only on success. For u16 the limits are 3 bytes and 2
// bits in the last one, so 0xFF 0xFF 0x03 gives 65535 and a third byte of 0x04 is refused.
CompactResult<uint64_t> Reader::varint_impl(unsigned max_bytes, unsigned last_byte_bits) {
  uint64_t value = 0;
  size_t pos = pos_;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos >= input_.size()) return std::unexpected(CompactError::end_of_input());
    uint8_t b = input_[pos++];
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // The last allowed byte may only fill the bits the width has left.
      if (i == max_bytes - 1 && b >= (1u << last_byte_bits))
        return std::unexpected(CompactError::varint_too_long());
      pos_ = pos;
      return value;
    }
  }
  // The last allowed byte still says "more follows": never look at another one.
  return std::unexpected(CompactError::varint_too_long());
}

CompactResult<std::span<const uint8_t>> Reader::bytes(size_t n) {
  // Compares with what is left instead of adding `n` to the position, a sum that could wrap for a
  // huge `n`.
  if (remaining() < n) return std::unexpected(CompactError::end_of_input());
  auto out = input_.subspan(pos_, n);
  pos_ += n;
  return out;
}

CompactResult<bool> Reader::option_tag() {
  if (remaining() < 1) return std::unexpected(CompactError::end_of_input());
  // Peeks first, so a bad tag stays unread.
  uint8_t b = input_[pos_];
  if (b > 1) return std::unexpected(CompactError::invalid_option_tag());
  ++pos_;
  return b == 1;
}

CompactResult<std::string> Reader::text() {
  // seq_count moves past the length, so the later failures must restore this position themselves.
  size_t start = pos_;
  KIVO_COMPACT_TRY(uint64_t len, seq_count());
  // Tested in 64 bits before the cast to size_t below, which then cannot lose bits.
  if (len > remaining()) {
    pos_ = start;
    return std::unexpected(CompactError::end_of_input());
  }
  auto raw = input_.subspan(pos_, static_cast<size_t>(len));
  std::string_view view(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!is_valid_utf8(view)) {
    pos_ = start;
    return std::unexpected(CompactError::invalid_utf8());
  }
  pos_ += raw.size();
  return std::string(view);
}

}  // namespace compact
}  // namespace kivo::blobs
