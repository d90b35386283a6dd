#pragma once
// The ".bitfield" file of a partial blob: the BLAKE3 hash of the payload (32 bytes), then the
// payload, which is the `Bitfield`'s own encoding. An empty file means "dirty": the blob is
// loaded by a worker (or its process ended without saving), so the file says nothing.
//
// Example: a 20480-byte blob of which only the first chunk group is present has the payload
// 03 80 A0 01 00 10 and a file of 38 bytes.
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "blobs/src/api/bitfield.hpp"

namespace kivo::blobs::store::fs {

// The whole file: digest, then payload.
std::vector<uint8_t> encode_bitfield_file(const Bitfield& bitfield);

// Checks and decodes a file read whole, in this order: empty is InvalidData "File marked dirty";
// under 32 bytes InvalidData "File too short"; a digest that does not match the payload
// InvalidData "Hash mismatch"; a payload the bitfield reader rejects "invalid bitfield" (kind Other) with
// the decoding error as its source. The decoded bitfield is canonical.
io::Result<Bitfield> decode_bitfield_file(std::span<const uint8_t> file);

}  // namespace kivo::blobs::store::fs
