#pragma once
// The QUIC layer's logger (target "kivo::net"). The library never prints by itself: the logger
// is off until the program's logging set-up turns it on.
#include <spdlog/spdlog.h>

namespace kivo::net::detail {

spdlog::logger& log();

}  // namespace kivo::net::detail
