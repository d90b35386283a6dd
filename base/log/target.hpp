#pragma once
// A log target: the name under which a module logs (its module path, such as
// "oruk_blobs::store::fs" or "kivo::net::endpoint"), with a cached filter decision so that asking
// whether a level is on costs one or two atomic loads.
//
//   static kivo::log::Target kLog{"oruk_blobs::store::fs"};
//   kivo::log::debug(kLog, "creating data directory: {}", dir.string());
#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/log/level.hpp"

namespace kivo::log {

namespace detail {
// Bumped whenever logging is switched on, off or refiltered; 0 while logging is off.
extern std::atomic<uint32_t> g_generation;
// The most verbose level that any target may log at; Off while logging is off.
extern std::atomic<uint8_t> g_most_verbose;
}  // namespace detail

class Target {
public:
  // `name` must outlive the target (a string literal).
  constexpr explicit Target(std::string_view name) noexcept : name_(name) {}
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  std::string_view name() const noexcept { return name_; }

  // Whether a record of `level` for this target gets through the current filter.
  bool enabled(Level level) const noexcept {
    if (static_cast<uint8_t>(level) < detail::g_most_verbose.load(std::memory_order_relaxed))
      return false;
    uint32_t gen = detail::g_generation.load(std::memory_order_acquire);
    uint64_t cached = cache_.load(std::memory_order_acquire);
    if (static_cast<uint32_t>(cached >> 8) != gen) cached = refresh(gen);
    return static_cast<uint8_t>(level) >= static_cast<uint8_t>(cached & 0xff) &&
           level != Level::Off;
  }

private:
  uint64_t refresh(uint32_t gen) const noexcept;

  std::string_view name_;
  // (generation << 8) | level of the filter for this target; generation 0 never matches a
  // filter in force, so a fresh target looks its level up on first use.
  mutable std::atomic<uint64_t> cache_{0};
};

}  // namespace kivo::log
