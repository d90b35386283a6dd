#pragma once
// `RtWrapper`: the owner of a store's own runtime. Its last owner is the command loop's state,
// released on one of the runtime's own threads; a runtime cannot be torn down from a thread that
// is still one of its workers, so the release stops it and leaves joining its threads to a
// helper thread (Runtime::shutdown does that when called from inside).
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/async/runtime.hpp"

namespace kivo::blobs::store::fs {

class RtWrapper {
public:
  RtWrapper() = default;
  explicit RtWrapper(Runtime rt) : rt_(std::move(rt)) {}
  RtWrapper(RtWrapper&& o) noexcept : rt_(std::exchange(o.rt_, std::nullopt)) {}
  RtWrapper& operator=(RtWrapper&& o) noexcept {
    if (this != &o) {
      release();
      rt_ = std::exchange(o.rt_, std::nullopt);
    }
    return *this;
  }
  ~RtWrapper() { release(); }

  // The runtime; a programming error once released.
  Runtime& operator*() {
    if (!rt_) throw std::logic_error("the store's runtime was already released");
    return *rt_;
  }
  Runtime* operator->() { return &**this; }
  bool has_runtime() const { return rt_.has_value(); }

  // Stops the runtime (logged at trace level before and after); nothing when already released.
  void release();

private:
  std::optional<Runtime> rt_;
};

}  // namespace kivo::blobs::store::fs
