#pragma once
// Where the running or last transfer stands; the views are drawn from it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace kivo::gui {

namespace phase {
struct Idle {};
// A share fingerprints its files: bytes hashed so far and in all.
struct Hashing {
  uint64_t done = 0;
  uint64_t total = 0;
};
// The ticket is out.
struct Sharing {
  std::string ticket;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t receivers = 0;   // connected now
  bool everything = false;  // the receiver-has-everything notification was given
};
struct Connecting {};
struct Receiving {};
// A receive waits for its next attempt.
struct Retrying {
  std::chrono::steady_clock::time_point retry_at;
  uint32_t attempt = 0;
  bool no_direct = false;
};
// A receive succeeded: the top-level file or folder it saved, and how long it took.
struct Done {
  std::filesystem::path folder;
  std::chrono::steady_clock::duration took{};
};
// A transfer ended with this error and its causes.
struct Failed {
  std::string error;
};
}  // namespace phase

using Phase = std::variant<phase::Idle, phase::Hashing, phase::Sharing, phase::Connecting, phase::Receiving,
                           phase::Retrying, phase::Done, phase::Failed>;

}  // namespace kivo::gui
