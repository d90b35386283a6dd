// The choice among a connection's paths, driven with made-up times.
#include <gtest/gtest.h>

#include "net/detail/path_set.hpp"

namespace kivo::net::detail {
namespace {

using Clock = PathSet::Clock;
using namespace std::chrono_literals;

// make_address throws on malformed text, and kA and kB are built before main, so a typo in one of
// them stops the whole test program rather than failing one test.
PathAddr ip(const char* a, uint16_t port) { return PathAddr::direct({asio::ip::make_address(a), port}); }

const PathAddr kA = ip("192.0.2.1", 1000);
// An IPv6 address beside the IPv4 kA, so the cases also switch between address families.
const PathAddr kB = ip("2001:db8::1", 2000);
const PathAddr kRelay = PathAddr::relay("https://relay.example/");

// What happens at one step.
enum class Event {
  Packet,  // an authenticated packet arrives from `from`
  Proof,   // the peer answers our probe to `from`
  Check,   // the periodic look at the selected path
};

// One step: an event at `at` after the start, and the path that must be selected afterwards.
struct Step {
  Event event;
  // Unused by a Check step, which looks at whatever path is selected; those steps name kA just to
  // fill the field.
  PathAddr from;
  // Counted from the start of the case, not from the step before it.
  std::chrono::milliseconds at;
  PathAddr selected;
};

// Candidates are added before the first step. An address that appears in the steps but not among
// the candidates reaches the set through its packet alone, as kB does in
// AnUnprovenDirectPathNeverTakesOver. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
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
    switch (s.event) {
      case Event::Packet: paths.on_authenticated(s.from, t0 + s.at); break;
      case Event::Proof: paths.on_proven(s.from, t0 + s.at); break;
      case Event::Check: paths.check_selected(t0 + s.at); break;
    }
    ASSERT_TRUE(paths.selected_addr()) << "step " << i;
    EXPECT_EQ(*paths.selected_addr(), s.selected) << "step " << i << ": selected " << to_string(*paths.selected_addr());
    // Once a path is selected, sending narrows to that one path, including right after a switch;
    // the other candidates get no copies.
    auto targets = paths.targets();
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0], s.selected);
  }
}

constexpr auto P = Event::Packet;
constexpr auto Proof = Event::Proof;
constexpr auto Check = Event::Check;

// The times sit on both sides of two limits. A selected path gives way after 1000 ms of silence:
// with kA last heard at 0 ms, the proof of kB at 999 ms changes nothing and the packet at 1000 ms
// switches. A direct path counts as dead after 3000 ms: proven at 10 ms, it survives the check at
// 3009 ms and loses to the relay at 3010 ms. The relay needs no proof to take over, whereas a
// direct path that was never proven stays out even after 5000 ms.
INSTANTIATE_TEST_SUITE_P(
    Paths, Selection,
    testing::Values(
        SelectionCase{"FirstAnswerWins", {kA, kB}, {{P, kB, 0ms, kB}, {P, kA, 1ms, kB}}},
        SelectionCase{"LatePacketOnTheOldPathDoesNotFlipBack",
                      {kA, kB},
                      {{P, kA, 0ms, kA}, {Proof, kB, 1500ms, kB}, {P, kA, 1501ms, kB}, {P, kB, 1502ms, kB}}},
        SelectionCase{"ASilentSelectedPathGivesWayToAProvenOne",
                      {kA, kB},
                      {{P, kA, 0ms, kA}, {Proof, kB, 999ms, kA}, {P, kB, 1000ms, kB}}},
        SelectionCase{"AnUnprovenDirectPathNeverTakesOver",
                      {kA},
                      {{P, kA, 0ms, kA}, {P, kB, 1500ms, kA}, {P, kB, 5000ms, kA}}},
        SelectionCase{"ProvenDirectReplacesRelayAtOnce",
                      {kA},
                      {{P, kRelay, 0ms, kRelay}, {Proof, kA, 1ms, kA}, {P, kRelay, 2ms, kA}}},
        SelectionCase{"PacketsFromAnUnprovenDirectPathLeaveTheRelay",
                      {kA},
                      {{P, kRelay, 0ms, kRelay}, {P, kA, 1ms, kRelay}, {P, kA, 5000ms, kRelay}}},
        SelectionCase{"RelayTakesOverOnlyFromASilentDirectPath",
                      {kA},
                      {{P, kA, 0ms, kA}, {P, kRelay, 500ms, kA}, {P, kRelay, 1000ms, kRelay}, {P, kA, 1001ms, kRelay}}},
        SelectionCase{"ADeadDirectPathFallsBackAndLatePacketsDoNotRevive",
                      {kA, kRelay},
                      {{P, kRelay, 0ms, kRelay},
                       {Proof, kA, 10ms, kA},
                       {Check, kA, 3009ms, kA},
                       {Check, kA, 3010ms, kRelay},
                       {P, kA, 3011ms, kRelay},
                       {Proof, kA, 4000ms, kA}}},
        SelectionCase{"ADirectPathWithoutARelayStays", {kA}, {{P, kA, 0ms, kA}, {Check, kA, 60000ms, kA}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathSet, SendsToEveryCandidateUntilOneAnswers) {
  PathSet paths;
  EXPECT_TRUE(paths.targets().empty());
  EXPECT_EQ(paths.add_candidate(kA), paths.add_candidate(kA));  // known addresses keep their id
  paths.add_candidate(kB);
  auto targets = paths.targets();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_FALSE(paths.selected());
  // Being a candidate is not enough to count as validated; that takes a packet or a proof from the
  // address.
  for (const auto& p : paths.snapshot()) EXPECT_FALSE(p.validated || p.selected);

  // The result says whether the packet changed anything: the first one validates and selects kA,
  // the second finds both already done.
  EXPECT_TRUE(paths.on_authenticated(kA, Clock::time_point(1h)));
  EXPECT_FALSE(paths.on_authenticated(kA, Clock::time_point(1h) + 1ms));  // nothing new to tell
  auto snap = paths.snapshot();
  ASSERT_EQ(snap.size(), 2u);
  // The snapshot lists paths in the order they were added, so index 0 is kA.
  EXPECT_TRUE(snap[0].validated && snap[0].selected);
  EXPECT_FALSE(snap[1].validated || snap[1].selected);
  EXPECT_EQ(paths.selected(), snap[0].id);
}

TEST(PathSet, StaysBoundedAndKeepsTheSelectedPath) {
  PathSet paths;
  auto t0 = Clock::time_point(1h);
  // Never added as a candidate: the packet itself introduces the path and selects it.
  paths.on_authenticated(kA, t0);
  // Each port makes a new path, three times as many as fit, so older ones must be evicted. kA is
  // the oldest and the longest silent, and stays because it is selected.
  for (uint16_t i = 0; i < 3 * PathSet::kMaxPaths; ++i)
    paths.on_authenticated(ip("198.51.100.7", static_cast<uint16_t>(3000 + i)), t0 + std::chrono::milliseconds(i));
  EXPECT_LE(paths.snapshot().size(), PathSet::kMaxPaths);
  ASSERT_TRUE(paths.selected_addr());
  EXPECT_EQ(*paths.selected_addr(), kA);
  // One candidate more than fits even in an empty set, so the bound is tested on this way in as
  // well. Ports start at 1 because 0 is not a usable destination.
  for (size_t i = 0; i < PathSet::kMaxPaths + 1; ++i) paths.add_candidate(ip("203.0.113.9", static_cast<uint16_t>(i + 1)));
  EXPECT_LE(paths.snapshot().size(), PathSet::kMaxPaths);
}

}  // namespace
}  // namespace kivo::net::detail
