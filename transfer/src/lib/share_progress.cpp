/*
 * Turns the remaining bytes of a connection's requests into one received total, withheld while its
 * newest request is young.
 */
#include "transfer/src/lib/share_progress.hpp"

namespace kivo::transfer {

std::optional<event::Progress> ProgressTable::report(const ProgressReport& report, Clock::time_point now) {
  if (!open_.contains(report.connection)) return std::nullopt;
  auto [it, fresh] = table_.try_emplace(report.connection);
  ConnectionProgress& progress = it->second;
  if (fresh) progress.since = now;
  auto [request, new_request] = progress.requests.insert_or_assign(report.request, report.remaining);
  (void)request;
  // Later reports of a known request leave the time alone, so they cannot prolong the hold.
  if (new_request) progress.since = now;
  uint64_t sum = 0;
  for (const auto& [id, remaining] : progress.requests) sum += remaining;
  if (sum != 0 && now - progress.since <= hold_back) return std::nullopt;
  // Clamped because unsigned subtraction would wrap: 150 remaining of 100 gives 0.
  return event::Progress{sum > bytes_ ? 0 : bytes_ - sum, bytes_, files_};
}

}  // namespace kivo::transfer
