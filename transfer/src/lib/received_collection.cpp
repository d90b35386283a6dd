/*
 * Rebuilds a collection from two stored blobs: the root, a sequence of hashes, and the metadata
 * blob that its first hash points to. Both go through the same steps, asking the store for the
 * size, comparing it with a limit and only then reading the bytes, so an oversized blob is refused
 * before it takes up memory. The first failure ends the load and is returned as an error.
 */
#include "transfer/src/lib/received_collection.hpp"

#include <fmt/format.h>

#include <optional>
#include <variant>

#include "blobs/src/get/request.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::transfer {

namespace {

namespace asio = boost::asio;
using blobs::Hash;
using blobs::api::proto::BlobStatus;

constexpr uint64_t kNamesFloor = 4 * 1024 * 1024;
constexpr uint64_t kNamesPerFile = 512;

// The size of a blob the store holds completely; none when it holds less (the read then fails
// with the store's own error).
asio::awaitable<Outcome<std::optional<uint64_t>>> complete_size(const blobs::api::Store& store, Hash hash) {
  auto asking = store.blobs().status(hash);
  auto status = co_await std::move(asking);
  if (!status) co_return std::unexpected(Error(std::move(status.error())));
  if (const auto* complete = std::get_if<BlobStatus::Complete>(&status->value)) co_return complete->size;
  co_return std::nullopt;
}

}  // namespace

// For 1000 files the limit is 4,194,304 + 512,000 = 4,706,304 bytes. The division tests for
// overflow before multiplying; a count too large gives UINT64_MAX, where a wrapped sum could give
// a tiny limit.
uint64_t names_limit(uint64_t files) {
  return files > (UINT64_MAX - kNamesFloor) / kNamesPerFile ? UINT64_MAX : kNamesFloor + files * kNamesPerFile;
}

Outcome<void> check_names_size(uint64_t names_bytes, uint64_t files) {
  if (names_bytes <= names_limit(files)) return {};
  return fail(fmt::format("the sender's list of file names is too large: {} for {} file{}", byte_amount(names_bytes),
                          files, files == 1 ? "" : "s"));
}

asio::awaitable<Outcome<blobs::format::Collection>> load_received_collection(const blobs::api::Store& store, Hash root) {
  auto sizing_root = complete_size(store, root);
  auto root_size = co_await std::move(sizing_root);
  if (!root_size) co_return std::unexpected(std::move(root_size.error()));
  // An incomplete blob has no size here and skips the check; the read below then reports the
  // error.
  if (*root_size && **root_size > blobs::get::request::kMaxHashSeqSize)
    co_return fail(fmt::format("the sender's collection is too large: {} of hashes", byte_amount(**root_size)));
  auto reading_root = store.blobs().get_bytes(root);
  auto root_bytes = co_await std::move(reading_root);
  if (!root_bytes) co_return std::unexpected(Error(std::move(root_bytes.error())));
  auto seq = blobs::HashSeq::try_from(std::move(*root_bytes));
  if (!seq) co_return std::unexpected(Error(std::move(seq.error())));
  // An empty sequence must end here, because the file count below subtracts one from its size and
  // would wrap around at zero.
  std::optional<Hash> meta_hash = seq->get(0);
  if (!meta_hash) co_return fail("empty hash seq");

  auto sizing_meta = complete_size(store, *meta_hash);
  auto meta_size = co_await std::move(sizing_meta);
  if (!meta_size) co_return std::unexpected(std::move(meta_size.error()));
  if (*meta_size) {
    // The first hash is the metadata itself, so 11 hashes mean 10 files and a limit of 4,194,304 +
    // 5,120 = 4,199,424 bytes.
    auto checked = check_names_size(**meta_size, seq->size() - 1);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  auto reading_meta = store.blobs().get_bytes(*meta_hash);
  auto meta = co_await std::move(reading_meta);
  if (!meta) co_return std::unexpected(Error(std::move(meta.error())));
  auto collection = blobs::format::Collection::from_blobs(*seq, *meta);
  if (!collection) co_return std::unexpected(Error(std::move(collection.error())));
  co_return std::move(*collection);
}

}  // namespace kivo::transfer
