// The response decoder fed by a hostile peer. Two kinds of input:
// - a real encoding of a generated blob, then damaged by the input (bytes flipped, cut, inserted,
//   removed, a lying size): the decoder may fail, but every leaf it delivers must be the blob's
//   own bytes at that offset, and an undamaged stream must decode completely;
// - free bytes: any announced size, hash, ranges and stream, which must never crash or make the
//   decoder read or allocate more than one chunk group per item.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tree/src/io/fsm.hpp"
#include "tree/src/io/mixed.hpp"

using namespace kivo;
using namespace kivo::tree;

namespace {

struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t u8() { if (!n) return 0; --n; return *p++; }
  uint16_t u16() { return uint16_t(u8() | u8() << 8); }
  uint32_t u32() { return uint32_t(u16() | uint32_t(u16()) << 16); }
  uint64_t u64() { return u32() | uint64_t(u32()) << 32; }
};

ChunkRanges read_ranges(Input& in, uint64_t spread) {
  ChunkRanges r;
  int count = in.u8() % 4;
  for (int i = 0; i < count; ++i) {
    uint64_t a = in.u16() % spread;
    uint8_t kind = in.u8();
    if (kind % 8 == 0) r |= ChunkRanges::from(ChunkNum(a));
    else if (kind % 8 == 1) r |= ChunkRangesExt::last_chunk();
    else r |= ChunkRanges::range(ChunkNum(a), ChunkNum(a + 1 + kind % 40));
  }
  if (count == 0) r = ChunkRanges::all();
  return r;
}

struct Outcome {
  bool complete = false;
  std::vector<Leaf> leaves;
};

Outcome decode(const Blake3Cv& hash, uint64_t size, ChunkRanges ranges, std::vector<uint8_t> stream) {
  ResponseDecoderInner dec(hash, std::move(ranges), ChunkTree(size, kBlockSize));
  BytesStreamReader reader{Bytes(std::move(stream))};
  Outcome out;
  while (auto n = dec.next_read()) {
    if (*n > 16384) std::abort();  // no item is larger than one chunk group
    auto item = dec.accept(reader.read_exact_now(*n));
    if (!item) return out;
    if (auto* leaf = std::get_if<Leaf>(&*item)) out.leaves.push_back(*leaf);
  }
  out.complete = true;
  return out;
}

void damaged_real_stream(Input in) {
  uint64_t size = in.u32() % 140000;
  uint64_t seed = in.u16() | 1;
  std::vector<uint8_t> data(size);
  for (auto& b : data) {
    seed ^= seed << 13; seed ^= seed >> 7; seed ^= seed << 17;
    b = uint8_t(seed);
  }
  auto ranges = read_ranges(in, size / 1024 + 20);
  auto outboard = PreOrderMemOutboard::create(data);
  std::vector<uint8_t> stream;
  if (!encode_ranges_validated(VecBytesReader(data), outboard, ranges, stream)) std::abort();
  stream.erase(stream.begin(), stream.begin() + 8);

  bool damaged = false;
  uint64_t claimed = size;
  int ops = in.u8() % 6;
  for (int i = 0; i < ops && !stream.empty(); ++i) {
    uint8_t op = in.u8() % 6;
    size_t at = in.u32() % stream.size();
    switch (op) {
      case 0: stream[at] ^= uint8_t(in.u8() | 1); break;
      case 1: stream.resize(at); break;
      case 2: stream.insert(stream.begin() + static_cast<long>(at), in.u8()); break;
      case 3: stream.erase(stream.begin() + static_cast<long>(at)); break;
      case 4: {
        size_t other = in.u32() % stream.size();
        size_t len = std::min({size_t{64}, stream.size() - at, stream.size() - other});
        std::vector<uint8_t> tmp(stream.begin() + at, stream.begin() + at + len);
        std::memmove(stream.data() + at, stream.data() + other, len);
        std::memcpy(stream.data() + other, tmp.data(), len);
        break;
      }
      case 5: claimed = in.u8() % 2 ? in.u64() : size + (in.u8() % 3) - 1; break;
    }
    damaged = true;
  }
  Outcome got = decode(outboard.root(), claimed, ranges, stream);
  // What verifies is the blob's own bytes, whatever was done to the stream.
  for (const auto& leaf : got.leaves) {
    if (leaf.offset > size || leaf.data.size() > size - leaf.offset) std::abort();
    if (leaf.data.size() && std::memcmp(leaf.data.data(), data.data() + leaf.offset, leaf.data.size()) != 0)
      std::abort();
  }
  if (!damaged && !got.complete) std::abort();
}

void free_bytes(Input in) {
  uint64_t size = in.u64();
  if (in.u8() % 2) size %= 1 << 20;
  uint8_t hash_bytes[32] = {};
  for (auto& b : hash_bytes) b = in.u8();
  Blake3Cv hash = Blake3Cv::from_span(std::span<const uint8_t, 32>(hash_bytes, 32));
  auto ranges = read_ranges(in, 1 << 16);
  decode(hash, size, std::move(ranges), std::vector<uint8_t>(in.p, in.p + in.n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Input in{data + 1, size - 1};
  if (data[0] % 2 == 0) damaged_real_stream(in);
  else free_bytes(in);
  return 0;
}
