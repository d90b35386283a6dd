#pragma once
// The share loop's count of what each receiver already has: per open connection, what each of
// its requests still has to send. Pure bookkeeping with the time passed in; owned by the loop.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>

#include "transfer/src/lib/events.hpp"
#include "transfer/src/lib/guard.hpp"

namespace kivo::transfer {

class ProgressTable {
public:
  using Clock = std::chrono::steady_clock;
  // A connection's newest request is reported only after this long (a report of 0 at once), so
  // that a receiver that asks for parts one after another does not make the bar jump.
  static constexpr std::chrono::milliseconds hold_back{200};

  // `bytes` and `files`: the share's total size and file count.
  ProgressTable(uint64_t bytes, uint64_t files) : bytes_(bytes), files_(files) {}

  void connected(uint64_t connection) { open_.insert(connection); }
  // Forgets the connection and every report of it.
  void closed(uint64_t connection) {
    open_.erase(connection);
    table_.erase(connection);
  }
  // Records a report and says what the receiver has now, when that is to be shown. A report for
  // a connection that is not open (it closed while the request's last reports were on the way)
  // is dropped, so it cannot leave a record behind for the rest of the share.
  std::optional<event::Progress> report(const ProgressReport& report, Clock::time_point now);

  // Connections with a record.
  size_t records() const { return table_.size(); }

private:
  struct ConnectionProgress {
    std::map<uint64_t, uint64_t> requests;  // request id -> bytes it still has to send
    Clock::time_point since;  // when the connection's newest request was first reported
  };
  uint64_t bytes_;
  uint64_t files_;
  std::set<uint64_t> open_;
  std::map<uint64_t, ConnectionProgress> table_;
};

}  // namespace kivo::transfer
