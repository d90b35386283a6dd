#pragma once
// Small shared vocabulary of the QUIC layer's internals.
#include <chrono>
#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace kivo::net::detail {

namespace asio = boost::asio;

// Everything an endpoint owns (sockets, connections, streams, ngtcp2 state) is touched only on
// the endpoint's strand.
using Strand = asio::strand<asio::any_io_executor>;

// ngtcp2 time: nanoseconds of the monotonic clock.
inline uint64_t now_ns() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline std::chrono::steady_clock::time_point from_ns(uint64_t ns) {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

}  // namespace kivo::net::detail
