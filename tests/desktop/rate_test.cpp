// Transfer rates and the per-second trace from progress samples; clock times in the user's format.
#include "desktop/src/gui/clock.hpp"
#include "desktop/src/gui/rate.hpp"

#include <gtest/gtest.h>

namespace kivo::gui {
namespace {

using namespace std::chrono_literals;

TEST(Rate, UsesTheFirstSampleOfTheLast20SecondsUpToNow) {
  const Instant now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    Samples samples;
    std::optional<double> rate;
  };
  const Case cases[] = {
      {"no samples", {}, std::nullopt},
      {"the second sample starts the window", {{now - 30s, 0}, {now - 10s, 1000}, {now - 1s, 5000}}, 400.0},
      {"one sample half a second old", {{now - 500ms, 1000}}, std::nullopt},
      {"all samples older than 20 s", {{now - 40s, 0}, {now - 21s, 1000}}, std::nullopt},
      {"a sample exactly 20 s old counts", {{now - 20s, 0}, {now - 5s, 2000}}, 100.0},
      {"time runs to now: a stalled transfer falls", {{now - 10s, 0}, {now - 9s, 1000}}, 100.0},
      {"nothing moved", {{now - 10s, 500}, {now - 1s, 500}}, std::nullopt},
      {"bytes going back count as 0", {{now - 10s, 500}, {now - 1s, 100}}, std::nullopt},
      {"a sample from the future has age 0", {{now + 1s, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = rate(c.samples, now);
    ASSERT_EQ(got.has_value(), c.rate.has_value()) << c.name;
    if (got) EXPECT_NEAR(*got, *c.rate, 1e-6) << c.name;
  }
}

TEST(Rate, TraceGivesOneValuePerSecondOldestFirst) {
  const Instant now = std::chrono::steady_clock::now();
  EXPECT_TRUE(trace({}, now).empty());

  // Samples spanning the last 3.5 seconds: instants now-3, -2, -1 and now are kept: 3 values.
  const Samples recent{{now - 3500ms, 0}, {now - 2500ms, 100}, {now - 1500ms, 300}, {now - 500ms, 600}};
  EXPECT_EQ(trace(recent, now), (std::vector<double>{100, 200, 300}));

  // Older than a minute: the full 60 values.
  const Samples old{{now - 90s, 0}, {now - 30s, 6000}};
  const std::vector<double> full = trace(old, now);
  ASSERT_EQ(full.size(), 60u);
  EXPECT_EQ(full[29], 6000);  // the second that holds the sample at now - 30 s
  EXPECT_EQ(full[0] + full[30] + full[59], 0);

  // A fall in the bytes done counts as nothing moved.
  const Samples falling{{now - 2s, 500}, {now - 1s, 100}};
  EXPECT_EQ(trace(falling, now), (std::vector<double>{0, 0}));
}

TEST(Clock, PatternsDropSecondsAndSpellOutShortcuts) {
  const std::pair<const char*, const char*> cases[] = {
      {"%H:%M:%S", "%H:%M"},
      {"%T", "%H:%M"},
      {"%r", "%I:%M %p"},
      {"%l:%M:%S %p", "%l:%M %p"},
      {"%Hh%Mm%Ss", "%Hh%Mms"},  // a "%S" without a colon goes too
      {"", "%H:%M"},
      {"   ", "%H:%M"},
      {"%S", "%H:%M"},   // nothing left but white space
      {"%Q:%M", "%H:%M"},  // not a strftime pattern
      {"%H:%M %", "%H:%M"},
      {"%OH.%EM", "%OH.%EM"},
  };
  for (const auto& [locale, pattern] : cases) EXPECT_EQ(clock::pattern_from(locale), pattern) << locale;
}

TEST(Clock, FormatsWithTheProcessPatternAndNeverFails) {
  // The C locale's time format is "%H:%M:%S", so clock times read "HH:MM".
  const std::string text = clock::time(std::chrono::system_clock::now());
  ASSERT_EQ(text.size(), 5u) << text;
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(clock::pattern(), "%H:%M");
}

}  // namespace
}  // namespace kivo::gui
