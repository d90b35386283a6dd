// When direct paths are probed, and which answers count.
#include <gtest/gtest.h>

#include "net/detail/path_prober.hpp"

namespace kivo::net::detail {
namespace {

using Clock = PathProber::Clock;
using namespace std::chrono_literals;

PathAddr ip(const char* a, uint16_t port) { return PathAddr::direct({boost::asio::ip::make_address(a), port}); }

const PathAddr kA = ip("192.0.2.1", 1000);
const PathAddr kB = ip("203.0.113.2", 2000);
const PathAddr kRelay = PathAddr::relay("https://relay.example/");

// Probes sent to `a` over `span`, ticking every 250 ms.
int probes_over(PathProber& p, const std::vector<PathAddr>& direct, const PathAddr* selected, const PathAddr& a,
                Clock::time_point from, std::chrono::milliseconds span) {
  int n = 0;
  for (auto t = 0ms; t < span; t += 250ms)
    for (const auto& d : p.due(direct, selected, from + t)) n += d == a;
  return n;
}

TEST(PathProber, ProbesFastAtFirstThenSlower) {
  PathProber p;
  auto t0 = Clock::time_point(1h);
  EXPECT_EQ(probes_over(p, {kA}, &kRelay, kA, t0, 3000ms), PathProber::kFastProbes);
  // Then once a second for a while; long after, a probe every few seconds, never a stop.
  EXPECT_EQ(probes_over(p, {kA}, &kRelay, kA, t0 + 3s, 10s), 10);
  probes_over(p, {kA}, &kRelay, kA, t0 + 13s, 47s);
  auto later = t0 + 60s;
  int n = probes_over(p, {kA}, &kRelay, kA, later, 60s);
  EXPECT_GE(n, 60 / 5 - 1);
  EXPECT_LE(n, 60 / 5 + 1);
}

TEST(PathProber, OnADirectPathProbesOnlyThatOneOnceASecond) {
  PathProber p;
  auto t0 = Clock::time_point(1h);
  EXPECT_EQ(probes_over(p, {kA, kB}, &kA, kA, t0, 10s), 10);
  EXPECT_EQ(probes_over(p, {kA, kB}, &kA, kB, t0 + 10s, 10s), 0);
}

TEST(PathProber, AnAnswerCountsOnlyFromWhereTheProbeWentAndOnlyOnce) {
  PathProber p;
  auto t0 = Clock::time_point(1h);
  ProbeId one{1}, two{2}, three{3};
  p.sent(kA, one, t0, 500);
  p.sent(kA, two, t0);
  p.sent(kA, three, t0);
  EXPECT_FALSE(p.answered(one, kB, t0 + 10ms));  // replayed from elsewhere
  auto answer = p.answered(one, kA, t0 + 10ms);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sent_at, t0);
  EXPECT_EQ(answer->packets_sent, 500u);  // what the loss measurement compares with
  EXPECT_FALSE(p.answered(one, kA, t0 + 20ms));  // replayed from the right place
  EXPECT_FALSE(p.answered(ProbeId{9}, kA, t0 + 20ms));  // never sent
  EXPECT_FALSE(p.answered(two, kA, t0 + PathProber::kAnswerWindow + 1ms));  // too late
  p.restart_all();  // a fall-back forgets what was asked before it
  EXPECT_FALSE(p.answered(three, kA, t0 + 30ms));
}

TEST(PathProber, KeepsABoundedNumberOfProbesOutstanding) {
  PathProber p;
  auto t0 = Clock::time_point(1h);
  for (uint8_t i = 0; i < 200; ++i) p.sent(kA, ProbeId{i}, t0 + std::chrono::milliseconds(i));
  EXPECT_FALSE(p.answered(ProbeId{0}, kA, t0 + 300ms));
  EXPECT_TRUE(p.answered(ProbeId{199}, kA, t0 + 300ms));
}

}  // namespace
}  // namespace kivo::net::detail
