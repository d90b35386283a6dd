#pragma once
// QUIC transport settings of an endpoint. The defaults are what every endpoint of this system
// uses; the transfer sessions rely on the two stream windows.
#include <chrono>
#include <cstdint>
#include <optional>

namespace kivo::net {

struct TransportConfig {
  // Bytes the peer may send on one stream before we read them: 2 MiB.
  uint64_t stream_receive_window = 2 * 1024 * 1024;
  // Bytes the peer may send on all streams of a connection before we read them. Sized so that
  // the eight parallel download parts (one stream each) are each limited by their stream window.
  uint64_t receive_window = 32 * 1024 * 1024;
  // Bytes we buffer per connection, written but not yet acknowledged, before writes wait: 32 MiB.
  uint64_t send_window = 32 * 1024 * 1024;
  // Bidirectional streams the peer may have open at once; more are granted as streams close.
  uint64_t max_concurrent_bidi_streams = 100;
  // A connection without any packet from the peer for this long ends as timed out. Longer than
  // the longest wait of the transfers (30 s for the endpoint to come online).
  std::chrono::milliseconds max_idle_timeout{60000};
  // Ping an otherwise idle connection this often, so neither the idle time-out nor a NAT
  // mapping expires while both ends are alive. nullopt: never.
  std::optional<std::chrono::milliseconds> keep_alive_interval{std::chrono::milliseconds(5000)};
  // Give up a handshake that has not finished after this long.
  std::chrono::milliseconds handshake_timeout{15000};
};

}  // namespace kivo::net
