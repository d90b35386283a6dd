#pragma once
// The log target of the blob side. The library never writes to the terminal by itself: until the
// program adds sinks to the logger named "oruk_blobs" (spdlog::get("oruk_blobs")), messages go
// nowhere. Its level starts at spdlog's global level; trace messages cost nothing until a program
// lowers it. Safe to call from any thread.
#include <memory>

#include <spdlog/spdlog.h>

namespace kivo::blobs {

inline constexpr const char* kLogTarget = "oruk_blobs";

spdlog::logger& log();

}  // namespace kivo::blobs
