/*
 * Derives file paths, the inline decision and chunk ranges by joining names and by arithmetic; no
 * file is created or looked up. Paths of one blob differ only in their suffix, so a hash maps to
 * the same names each time, whereas a temporary path draws fresh random bytes.
 */
#include "blobs/src/store/fs/options.hpp"

#include "base/random.hpp"

namespace kivo::blobs::store::fs {

namespace {

constexpr uint64_t kChunkGroupBytes = 16 * tree::kChunkBytes;  // chunk-group log 4
constexpr uint64_t kPairBytes = 64;

std::filesystem::path blob_file(const std::filesystem::path& dir, const Hash& hash, const char* suffix) {
  return dir / (hash.to_hex() + suffix);
}

// Adding 1023 before the shift could wrap near the top of the range, so the remainder is tested
// apart: 1024 gives 1, 1025 gives 2.
uint64_t ceil_chunks(uint64_t bytes) { return (bytes >> 10) + ((bytes & 1023) != 0 ? 1 : 0); }

}  // namespace

std::filesystem::path PathOptions::data_path(const Hash& hash) const { return blob_file(data_dir, hash, ".data"); }
std::filesystem::path PathOptions::outboard_path(const Hash& hash) const { return blob_file(data_dir, hash, ".otree4"); }
std::filesystem::path PathOptions::sizes_path(const Hash& hash) const { return blob_file(data_dir, hash, ".sizes4"); }
std::filesystem::path PathOptions::bitfield_path(const Hash& hash) const {
  return blob_file(data_dir, hash, ".bitfield");
}
std::filesystem::path PathOptions::temp_file_name() const { return temp_dir / temp_name(); }

Options Options::make(const std::filesystem::path& root) {
  Options o;
  o.path.data_dir = root / "data";
  o.path.temp_dir = root / "temp";
  return o;
}

bool Options::is_inlined_all(uint64_t size) const {
  // Both limits must hold. With the defaults 16385 bytes fail on the data, though their outboard
  // is only 64 bytes.
  return size <= inline_.max_inline_data && raw_outboard_size(size) <= inline_.max_inline_outboard;
}

uint64_t raw_outboard_size(uint64_t size) {
  uint64_t groups = size / kChunkGroupBytes + (size % kChunkGroupBytes != 0 ? 1 : 0);
  // 40000 bytes make 3 groups and 128 bytes. The test also keeps groups - 1 from wrapping for size
  // 0.
  return groups <= 1 ? 0 : (groups - 1) * kPairBytes;
}

std::string temp_name() { return random_hex(16) + ".temp"; }

tree::ChunkRanges chunk_range(uint64_t offset, uint64_t len) {
  uint64_t start = ceil_chunks(offset);
  // offset + len cannot wrap for data that exists in memory; saturate to be safe all the same.
  uint64_t end_byte = len > UINT64_MAX - offset ? UINT64_MAX : offset + len;
  uint64_t end = ceil_chunks(end_byte);
  // Offset 1000 with length 1100 gives chunks 1 and 2. Offset 100 with length 200 rounds both ends
  // to 1 and covers nothing, as does any empty leaf.
  if (start < end) return tree::ChunkRanges::range(tree::ChunkNum(start), tree::ChunkNum(end));
  return tree::ChunkRanges();
}

io::Error err_entity_dead() { return io::Error(io::ErrorKind::Other, "entity is dead"); }

}  // namespace kivo::blobs::store::fs
