#pragma once
// When to probe a connection's direct paths, and which answers are ours. Pure logic: time comes
// in as an argument.
//
// While the relay carries the connection (or nothing does yet), every known direct address is
// probed: four times a second at first, so two NATs open their mappings for each other quickly,
// then once a second, then every few seconds for as long as the connection lives. While a
// direct path is selected only it is probed, once a second, which both shows that it still
// answers and keeps the NAT mappings on the way open.
//
// An answer counts only when it carries the id of a probe we sent to the address it comes
// from, within kAnswerWindow; each id counts once.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "net/detail/path_message.hpp"
#include "net/path.hpp"

namespace kivo::net::detail {

class PathProber {
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFastInterval{250};
  static constexpr int kFastProbes = 12;
  static constexpr std::chrono::milliseconds kInterval{1000};
  static constexpr int kProbesBeforeSlow = 30;
  static constexpr std::chrono::milliseconds kSlowInterval{5000};
  static constexpr std::chrono::milliseconds kAnswerWindow{5000};
  static constexpr size_t kMaxOutstanding = 64;

  // The addresses to probe now, given the connection's direct paths and its selected path.
  std::vector<PathAddr> due(const std::vector<PathAddr>& direct, const PathAddr* selected, Clock::time_point now);
  // Records a probe with id `id` sent to `to` at `now`, after `packets_sent` packets on that
  // path.
  void sent(const PathAddr& to, const ProbeId& id, Clock::time_point now, uint64_t packets_sent = 0);
  struct Answered {
    Clock::time_point sent_at;
    uint64_t packets_sent;  // as given to `sent`
  };
  // An answer with `id` came from `from` at `now`: the probe's record when it is ours.
  std::optional<Answered> answered(const ProbeId& id, const PathAddr& from, Clock::time_point now);
  // Probe `addr` soon again from the start of the schedule (the peer has just shown it, or the
  // connection has fallen back to the relay).
  void restart(const PathAddr& addr);
  void restart_all();

private:
  struct Schedule {
    Clock::time_point next{};
    int sent = 0;
  };
  struct Outstanding {
    PathAddr to;
    Clock::time_point at;
    uint64_t packets_sent;
  };
  std::map<std::vector<uint8_t>, Schedule> schedule_;  // keyed by the address's text
  std::map<ProbeId, Outstanding> outstanding_;
};

}  // namespace kivo::net::detail
