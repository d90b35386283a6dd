/*
 * Polls a connection's in-memory state on a timer and reduces its path list to direct, relayed or
 * unknown, which decides both whether data may flow and when a change is reported.
 */
#include "transfer/src/lib/path_checks.hpp"

namespace kivo::transfer {

asio::awaitable<void> until(std::function<bool()> condition) {
  for (;;) {
    if (condition()) co_return;
    co_await sleep(path_poll_interval);
  }
}

std::optional<bool> path_state(const std::vector<net::PathInfo>& paths, std::optional<uint64_t> selected) {
  if (!selected) return std::nullopt;
  for (const auto& path : paths)
    if (path.id == *selected) return path.addr.is_ip();
  // The selected id is not in the list, which counts as unknown.
  return std::nullopt;
}

bool may_send(const net::Connection& connection, const std::atomic<bool>& relay) {
  if (relay.load()) return true;
  // An unknown path counts as not direct, so nothing may be sent yet.
  return path_state(connection.paths(), connection.selected_path()).value_or(false);
}

asio::awaitable<void> report_paths(PathLookup lookup, std::function<void(bool)> changed) {
  std::optional<bool> last;
  for (;;) {
    co_await sleep(path_poll_interval);
    std::optional<bool> now = lookup();
    // `last` survives a gap: direct, none, direct is reported once.
    if (now && now != last) {
      last = now;
      changed(*now);
    }
  }
}

asio::awaitable<void> report_paths(net::Connection connection, std::function<void(bool)> changed) {
  PathLookup lookup = [connection] { return path_state(connection.paths(), connection.selected_path()); };
  co_await report_paths(std::move(lookup), std::move(changed));
}

}  // namespace kivo::transfer
