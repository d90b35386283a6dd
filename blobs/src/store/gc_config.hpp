#pragma once
// The settings of a store's garbage collector. A store runs the collector only when its options
// carry them; the defaults leave them unset, and the programs use the defaults.
#include <chrono>
#include <functional>
#include <memory>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>

#include "blobs/src/hash.hpp"

namespace kivo::blobs::store::gc {

enum class ProtectOutcome : uint8_t { Continue = 0, Abort = 1 };

// Called once per run before the store is asked anything, with the run's live set: may add the
// hashes the application needs kept, or abort the run. Called from the store's runtime threads.
using ProtectCallback = std::function<boost::asio::awaitable<ProtectOutcome>(std::unordered_set<Hash>& live)>;

struct GcConfig {
  // The pause before every run, the first one included.
  std::chrono::steady_clock::duration interval;
  std::shared_ptr<const ProtectCallback> protect_callback;
};

}  // namespace kivo::blobs::store::gc
