/*
 * Keeps two tables: a probe schedule for each address and the probes still waiting for an answer.
 * The caller asks due() where to probe, reports each probe through sent(), and passes incoming
 * answers to answered(), which matches them to the record and uses it up.
 */
#include "net/detail/path_prober.hpp"

namespace kivo::net::detail {

namespace {

std::vector<uint8_t> key_of(const PathAddr& a) {
  auto s = to_string(a);
  return {s.begin(), s.end()};
}

}  // namespace

std::vector<PathAddr> PathProber::due(const std::vector<PathAddr>& direct, const PathAddr* selected,
                                      Clock::time_point now) {
  std::vector<PathAddr> out;
  bool on_direct = selected && selected->is_ip();
  for (const auto& a : direct) {
    if (on_direct && !(a == *selected)) continue;
    auto& s = schedule_[key_of(a)];
    if (now < s.next) continue;
    out.push_back(a);
    ++s.sent;
    // `sent` already includes this probe. Probes 1 to 12 go out 250 ms apart, the 30th follows
    // about 21 s after the first, and from then on the gap is 5 s.
    auto step = on_direct ? kInterval
                : s.sent < kFastProbes ? kFastInterval
                : s.sent < kProbesBeforeSlow ? kInterval
                                             : kSlowInterval;
    s.next = now + step;
  }
  return out;
}

void PathProber::sent(const PathAddr& to, const ProbeId& id, Clock::time_point now, uint64_t packets_sent) {
  // Forget what is too old to count, and never keep more than the bound.
  std::erase_if(outstanding_, [&](const auto& kv) { return now - kv.second.at > kAnswerWindow; });
  // Stops one below the bound, as the new record is added right after.
  while (outstanding_.size() >= kMaxOutstanding) {
    auto oldest = outstanding_.begin();
    for (auto it = outstanding_.begin(); it != outstanding_.end(); ++it)
      if (it->second.at < oldest->second.at) oldest = it;
    outstanding_.erase(oldest);
  }
  outstanding_[id] = Outstanding{to, now, packets_sent};
}

std::optional<PathProber::Answered> PathProber::answered(const ProbeId& id, const PathAddr& from,
                                                                  Clock::time_point now) {
  auto it = outstanding_.find(id);
  if (it == outstanding_.end()) return std::nullopt;
  // A mismatch leaves the record in place, so the real answer can still count. The age is checked
  // again here because only sent() clears out old records.
  if (!(it->second.to == from) || now - it->second.at > kAnswerWindow) return std::nullopt;
  Answered a{it->second.at, it->second.packets_sent};
  outstanding_.erase(it);
  return a;
}

void PathProber::restart(const PathAddr& addr) {
  auto& s = schedule_[key_of(addr)];
  // An address still in its fast phase keeps its count, so repeated calls cannot hold it there.
  if (s.sent >= kFastProbes) s = Schedule{};
}

void PathProber::restart_all() {
  schedule_.clear();
  // Answers to probes sent before a fall-back would bring back a path that has just failed.
  outstanding_.clear();
}

}  // namespace kivo::net::detail
