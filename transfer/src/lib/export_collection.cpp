#include "transfer/src/lib/export_collection.hpp"

#include <cerrno>
#include <utility>
#include <vector>

#include "base/async/task.hpp"
#include "base/random.hpp"
#include "base/log/log.hpp"
#include "blobs/src/api/export_progress.hpp"
#include "transfer/src/lib/export_targets.hpp"
#include "transfer/src/lib/printable.hpp"
#include "transfer/src/lib/received_collection.hpp"
#include "transfer/src/lib/safe_place.hpp"

namespace kivo::transfer {

namespace {

namespace asio = boost::asio;
namespace proto = blobs::api::proto;

log::Target kLog{"kivo_transfer::export"};

// The first target that cannot be created without touching what exists, checked in order.
Outcome<void> check_targets(const std::filesystem::path& dest, const std::vector<ExportTarget>& targets) {
  for (const auto& target : targets) {
    auto checked = check_target(dest, target.path);
    if (!checked) return checked;
  }
  return {};
}

// Puts the staged file at its target; a refusal is told in the words of the checks when
// something now stands in the way (a file that appeared at the target, a link put on its way).
Outcome<void> place(const std::filesystem::path& dest, const ExportTarget& target, const std::filesystem::path& staged) {
  auto placed = place_new(dest, target.path, staged);
  if (placed) return {};
  const int os_error = placed.error().os_error();
  if (os_error == EEXIST || os_error == ELOOP || os_error == ENOTDIR) {
    auto again = check_target(dest, target.path);
    if (!again) return std::unexpected(std::move(again.error()));
  }
  return std::unexpected(Error(std::move(placed.error())));
}

}  // namespace

asio::awaitable<Outcome<std::filesystem::path>> export_collection(const blobs::api::Store& store, blobs::Hash root,
                                                                  const std::filesystem::path& dest) {
  if (!dest.is_absolute()) co_return std::unexpected(Error(io::Error(io::ErrorKind::InvalidInput, "path is not absolute")));
  auto loading = load_received_collection(store, root);
  auto collection = co_await std::move(loading);
  if (!collection) co_return std::unexpected(std::move(collection.error()));
  auto targets = plan_targets(dest, *collection);
  if (!targets) co_return std::unexpected(std::move(targets.error()));
  auto check = [dest, targets = *targets] { return check_targets(dest, targets); };
  auto checked = co_await spawn_blocking(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  std::filesystem::path saved = dest;
  if (!collection->empty()) {
    const std::string& first = collection->entries().front().first;
    saved /= first.substr(0, first.find('/'));
  }

  // The store writes each entry into a fresh folder inside the hidden store (its own files are
  // moved there by a rename), where no name of the sender's and nothing of the user's can be in
  // the way; the files are then put in place by `place_new`. All entries are staged before any is
  // placed: an entry whose content came earlier in the collection is copied from the earlier
  // entry's staged file, which must still be there. A fresh folder per export, since staged files
  // of an export that failed are the recorded locations of their blobs.
  const std::filesystem::path staging = dest / (".kivo-" + root.to_hex()) / ("export-" + random_hex(8));
  std::vector<std::filesystem::path> staged;
  staged.reserve(targets->size());
  for (const auto& target : *targets) {
    staged.push_back(staging / std::to_string(staged.size()));
    log::debug(kLog, "staging {} as {}", target.hash.to_hex(), staged.back().string());
    proto::ExportPathRequest request{target.hash, proto::ExportMode::TryReference, staged.back()};
    auto exporting = store.blobs().export_with_opts(std::move(request)).finish();
    auto exported = co_await std::move(exporting);
    if (!exported) co_return std::unexpected(Error(std::move(exported.error())));
  }
  for (size_t i = 0; i < targets->size(); ++i) {
    const ExportTarget& target = (*targets)[i];
    log::debug(kLog, "saving {}", printable(target.path.string()));
    auto placing = [dest, target, from = staged[i]] { return place(dest, target, from); };
    auto placed = co_await spawn_blocking(std::move(placing));
    if (!placed) co_return std::unexpected(std::move(placed.error()));
  }
  if (!targets->empty()) {
    std::error_code ignored;
    std::filesystem::remove(staging, ignored);  // empty now
  }
  co_return saved;
}

}  // namespace kivo::transfer
