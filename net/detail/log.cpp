#include "net/detail/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

namespace kivo::net::detail {

spdlog::logger& log() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get("kivo::net")) return existing;
    auto l = std::make_shared<spdlog::logger>("kivo::net", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l->set_level(spdlog::level::off);
    spdlog::register_logger(l);
    return l;
  }();
  return *logger;
}

}  // namespace kivo::net::detail

namespace {
// Registers the logger at start-up, so the program's logging set-up can find it by name.
[[maybe_unused]] spdlog::logger& registered = kivo::net::detail::log();
}  // namespace
