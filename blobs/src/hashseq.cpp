/*
 * Checks and reads packed hashes through views of shared bytes, copying out only the entry asked
 * for.
 */
#include "blobs/src/hashseq.hpp"

namespace kivo::blobs {

std::expected<HashSeq, InvalidHashSeq> HashSeq::try_from(Bytes bytes) {
  if (bytes.size() % Hash::kSize != 0) return std::unexpected(InvalidHashSeq());
  HashSeq s;
  s.bytes_ = std::move(bytes);
  return s;
}

std::optional<Hash> HashSeq::get(size_t i) const {
  if (i >= size()) return std::nullopt;
  return Hash::from_slice(bytes_.span().subspan(i * Hash::kSize, Hash::kSize));
}

std::optional<Hash> HashSeqIter::next() {
  if (rest_.size() < Hash::kSize) return std::nullopt;
  return Hash::from_slice(rest_.split_to(Hash::kSize).span());
}

std::optional<Hash> HashSeqIter::nth(size_t n) {
  // Tested before multiplying, so the offset stays inside the bytes and cannot overflow; emptying
  // `rest_` makes later calls return nullopt too.
  if (n >= remaining()) {
    rest_ = Bytes();
    return std::nullopt;
  }
  rest_ = rest_.slice_from(n * Hash::kSize);
  return next();
}

}  // namespace kivo::blobs
