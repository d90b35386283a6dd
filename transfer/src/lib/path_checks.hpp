#pragma once
// Checks on the network path of a live connection, used by both sides of a transfer: waiting
// for a condition, whether data may flow over the current path, and a watch that reports every
// change between a direct path and a relayed one. All run inside their caller's task; nothing
// here spawns. They only look at in-memory connection state; nothing goes over the network.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/sleep.hpp"
#include "net/connection.hpp"

namespace kivo::transfer {

// How often `until` and `report_paths` look.
inline constexpr std::chrono::milliseconds path_poll_interval{250};

// Evaluates `condition` at once and then every 250 ms until it holds. No limit of its own:
// callers that need one wrap it in a time-out.
asio::awaitable<void> until(std::function<bool()> condition);

// True when `relay` is set (a relay may carry the data); otherwise true only when the connection
// has a selected path and that path leads to an IP address. `relay` is read once, atomically,
// so a switch flipped from another thread counts at the next check.
bool may_send(const net::Connection& connection, const std::atomic<bool>& relay);

// Whether the selected path of a path list is direct; none when no listed path is selected.
// `paths` and `selected` as `net::Connection::paths()` and `selected_path()` give them.
std::optional<bool> path_state(const std::vector<net::PathInfo>& paths, std::optional<uint64_t> selected);

// What `report_paths` looks at on each poll: the connection's path state as `path_state` gives it.
using PathLookup = std::function<std::optional<bool>()>;

// Every 250 ms (the first look 250 ms after the start) looks up the path state and, when there is
// one and it differs from the last one reported, calls `changed(direct)`. A look that finds no
// selected path reports nothing. Never ends by itself: it ends when its caller drops it.
asio::awaitable<void> report_paths(PathLookup lookup, std::function<void(bool)> changed);
// The same on a live connection.
asio::awaitable<void> report_paths(net::Connection connection, std::function<void(bool)> changed);

}  // namespace kivo::transfer
