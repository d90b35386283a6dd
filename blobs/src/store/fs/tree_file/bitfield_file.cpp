/*
 * Turns a bitfield into digest-prefixed file bytes and back; decoding verifies the digest before
 * parsing, so a damaged payload is reported as such and not handed to the bitfield reader.
 */
#include "blobs/src/store/fs/tree_file/bitfield_file.hpp"

#include <cstring>

#include "tree/src/hash.hpp"

namespace kivo::blobs::store::fs {

std::vector<uint8_t> encode_bitfield_file(const Bitfield& bitfield) {
  // Reserves the digest's 32 bytes; the payload is appended behind them and must be complete
  // before it can be hashed.
  std::vector<uint8_t> out(32, 0);
  bitfield.serialize(out);
  tree::Blake3Cv digest = tree::blake3(std::span<const uint8_t>(out).subspan(32));
  std::memcpy(out.data(), digest.data(), 32);
  return out;
}

io::Result<Bitfield> decode_bitfield_file(std::span<const uint8_t> file) {
  if (file.empty()) return io::fail(io::ErrorKind::InvalidData, "File marked dirty");
  if (file.size() < 32) return io::fail(io::ErrorKind::InvalidData, "File too short");
  auto payload = file.subspan(32);
  tree::Blake3Cv digest = tree::blake3(payload);
  if (std::memcmp(digest.data(), file.data(), 32) != 0) return io::fail(io::ErrorKind::InvalidData, "Hash mismatch");
  auto decoded = Bitfield::deserialize(payload);
  if (!decoded)
    return std::unexpected(io::Error(io::ErrorKind::Other, "invalid bitfield", AnyError(decoded.error())));
  return std::move(*decoded);
}

}  // namespace kivo::blobs::store::fs
