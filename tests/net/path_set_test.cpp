// The choice among a connection's paths, driven with made-up times.
#include <gtest/gtest.h>

#include "net/detail/path_set.hpp"

namespace kivo::net::detail {
namespace {

using Clock = PathSet::Clock;
using namespace std::chrono_literals;

PathAddr ip(const char* a, uint16_t port) { return PathAddr::direct({asio::ip::make_address(a), port}); }

const PathAddr kA = ip("192.0.2.1", 1000);
const PathAddr kB = ip("2001:db8::1", 2000);
const PathAddr kRelay = PathAddr::relay("https://relay.example/");

// One step: an authenticated packet from `from` at `at` after the start, and the path that
// must be selected afterwards.
struct Step {
  PathAddr from;
  std::chrono::milliseconds at;
  PathAddr selected;
};

struct SelectionCase {
  const char* name;
  std::vector<PathAddr> candidates;
  std::vector<Step> steps;
};

class Selection : public testing::TestWithParam<SelectionCase> {};

TEST_P(Selection, FollowsTheRules) {
  const auto& c = GetParam();
  PathSet paths;
  for (const auto& a : c.candidates) paths.add_candidate(a);
  auto t0 = Clock::time_point(1h);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const auto& s = c.steps[i];
    paths.on_authenticated(s.from, t0 + s.at);
    ASSERT_TRUE(paths.selected_addr()) << "step " << i;
    EXPECT_EQ(*paths.selected_addr(), s.selected) << "step " << i << ": selected " << to_string(*paths.selected_addr());
    auto targets = paths.targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], s.selected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Selection,
    testing::Values(
        SelectionCase{"FirstAnswerWins", {kA, kB}, {{kB, 0ms, kB}, {kA, 1ms, kB}}},
        SelectionCase{"LatePacketOnTheOldPathDoesNotFlipBack",
                      {kA},
                      {{kA, 0ms, kA}, {kB, 1500ms, kB}, {kA, 1501ms, kB}, {kB, 1502ms, kB}}},
        SelectionCase{"ASilentSelectedPathGivesWay", {kA}, {{kA, 0ms, kA}, {kB, 999ms, kA}, {kB, 1000ms, kB}}},
        SelectionCase{"DirectReplacesRelayAtOnce", {}, {{kRelay, 0ms, kRelay}, {kA, 1ms, kA}, {kRelay, 2ms, kA}}},
        SelectionCase{"RelayTakesOverOnlyFromASilentDirectPath",
                      {},
                      {{kA, 0ms, kA}, {kRelay, 500ms, kA}, {kRelay, 1000ms, kRelay}, {kA, 1001ms, kA}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathSet, SendsToEveryCandidateUntilOneAnswers) {
  PathSet paths;
  EXPECT_TRUE(paths.targets().empty());
  EXPECT_EQ(paths.add_candidate(kA), paths.add_candidate(kA));  // known addresses keep their id
  paths.add_candidate(kB);
  auto targets = paths.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_FALSE(paths.selected());
  for (const auto& p : paths.snapshot()) EXPECT_FALSE(p.validated || p.selected);

  EXPECT_TRUE(paths.on_authenticated(kA, Clock::time_point(1h)));
  EXPECT_FALSE(paths.on_authenticated(kA, Clock::time_point(1h) + 1ms));  // nothing new to tell
  auto snap = paths.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_TRUE(snap[0].validated && snap[0].selected);
  EXPECT_FALSE(snap[1].validated || snap[1].selected);
  EXPECT_EQ(paths.selected(), snap[0].id);
}

TEST(PathSet, StaysBoundedAndKeepsTheSelectedPath) {
  PathSet paths;
  auto t0 = Clock::time_point(1h);
  paths.on_authenticated(kA, t0);
  for (uint16_t i = 0; i < 3 * PathSet::kMaxPaths; ++i)
    paths.on_authenticated(ip("198.51.100.7", static_cast<uint16_t>(3000 + i)), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(paths.snapshot().size(), PathSet::kMaxPaths);
  ASSERT_TRUE(paths.selected_addr());
  EXPECT_EQ(*paths.selected_addr(), kA);
  for (size_t i = 0; i < PathSet::kMaxPaths + 1; ++i) paths.add_candidate(ip("203.0.113.9", static_cast<uint16_t>(i + 1)));
  EXPECT_LE(paths.snapshot().size(), PathSet::kMaxPaths);
}

}  // namespace
}  // namespace kivo::net::detail
