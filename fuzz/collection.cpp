// Collections read from downloaded blobs: the first input byte gives the number of file links of
// the root, the rest is the metadata blob. Reading never crashes; a collection that reads back
// stores as blobs that read as the same collection.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "blobs/src/format/collection.hpp"

using namespace kivo::blobs;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<Hash> links(1 + data[0] % 8);
  for (size_t i = 0; i < links.size(); ++i) links[i] = Hash::make(std::string_view(reinterpret_cast<const char*>(&i), sizeof i));
  HashSeq root = HashSeq::from_iter(links);
  kivo::Bytes meta = kivo::Bytes::copy_from(std::span<const uint8_t>(data + 1, size - 1));
  auto collection = format::Collection::from_blobs(root, meta);
  if (!collection) {
    (void)collection.error().report();
    return 0;
  }
  if (collection->size() + 1 != links.size()) std::abort();
  auto blobs = collection->to_blobs();
  auto again = format::Collection::from_blobs(blobs.root, blobs.meta);
  if (!again || !(*again == *collection)) std::abort();
  return 0;
}
