#pragma once
// Switching logging on. The library never does this itself: a program calls `install` once at
// start-up when the user asks for the connection log ("-v"), and records then go to standard
// error, one line each: time stamp (UTC), level, the span chain with fields, target, message:
//
//   2025-01-31T09:15:02.123456Z DEBUG get{hash=1a2b3c4d5e}:import_tree: oruk_blobs::store::fs: ...
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/log/filter.hpp"

namespace spdlog::sinks {
class sink;
}

namespace kivo::log {

// True unless NO_COLOR is set to a non-empty value.
bool colour_from_env();

// Switches logging on, to standard error, with `filter`, colouring the level when `colour`.
// Only the first call in a process takes effect; later ones fail with "failed to set global
// default subscriber" and change nothing.
Result<void> install(const Filter& filter, bool colour);
// install(Filter::from_env(), colour_from_env()).
Result<void> install_from_env();

// For tests: collects the lines printed while it exists (without the time stamp and colours), with
// its own filter, replacing whatever was installed; logging is off again once it is destroyed.
// One at a time per process.
class Capture {
public:
  explicit Capture(const Filter& filter);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture();

  std::vector<std::string> lines() const;
  // Whether some line contains `text`.
  bool contains(std::string_view text) const;

private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace kivo::log
