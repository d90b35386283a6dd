/*
 * Merges the results of the download and the store's shutdown into one outcome, and keeps the
 * hidden folder unless the download succeeded.
 */
#include "transfer/src/lib/receive_end.hpp"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "base/log/log.hpp"
#include "transfer/src/lib/printable.hpp"

namespace kivo::transfer {

namespace {
log::Target kLog{"kivo_transfer::receive"};
}  // namespace

// The name depends only on the destination and hash, so a repeated receive finds its earlier data:
// "/a" and "ab12" give "/a/.kivo-ab12". `safe_join` refuses entry names with this prefix, so the
// two must change together.
std::filesystem::path hidden_store(const std::filesystem::path& dest, std::string_view root_hex) {
  return dest / (".kivo-" + std::string(root_hex));
}

Outcome<std::filesystem::path> conclude(Outcome<std::filesystem::path> outcome, const Outcome<void>& shutdown,
                                        const std::filesystem::path& hidden) {
  if (!outcome) {
    if (!shutdown) return std::unexpected(shutdown.error());
    return std::unexpected(std::move(outcome.error())
                               .context(fmt::format("data so far is kept in {}; receive the same ticket there to resume",
                                                    printable(hidden.string()))));
  }
  if (!shutdown)
    log::warn(kLog, "error shutting down store: {}; the files are saved, removing {}", shutdown.error().report(),
              printable(hidden.string()));
  // With an error code the removal reports failure as a value instead of throwing; a folder that
  // is already gone counts as removed.
  std::error_code ec;
  std::filesystem::remove_all(hidden, ec);
  if (ec) return std::unexpected(Error(io::Error::from_error_code(ec)));
  return std::move(*outcome);
}

}  // namespace kivo::transfer
