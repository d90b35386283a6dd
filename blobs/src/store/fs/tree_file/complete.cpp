/*
 * Builds the short debug texts that describe where a complete blob's data is held.
 */
#include "blobs/src/store/fs/tree_file/complete.hpp"

#include <cstdint>

#include "blobs/src/store/util/symbol_string.hpp"

namespace kivo::blobs::store::fs {

std::string fmt_short_mem(const Bytes& bytes) {
  uint64_t addr = reinterpret_cast<uintptr_t>(bytes.data());
  uint8_t le[8];
  // Least significant byte first on any host: address 0x0102 gives 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(addr >> (8 * i));
  return "Mem(size=" + std::to_string(bytes.size()) + ",addr=" + symbol_string(le) + ")";
}

std::string CompleteStorage::data_short() const {
  return data.is_mem() ? fmt_short_mem(*data.mem()) : std::string("File");
}

}  // namespace kivo::blobs::store::fs
