#pragma once
// The status summary that the tray shows: a title, an optional detail line and which menu the
// tray offers. Worked out at the end of every frame from the application's state.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kivo::gui {

class App;

// Which entries the tray menu offers.
enum class MenuState : int {
  hashing = 0,
  sharing = 1,
  signed_out = 2,
  signed_in = 3,
  receiving = 5,
  retrying = 6,
};

struct StatusSummary {
  std::string title;
  std::optional<std::string> detail;
  MenuState menu = MenuState::signed_out;

  bool operator==(const StatusSummary&) const = default;
};

// done of total as a whole percentage, rounded down, 100 once done reaches total (so also for
// 0 of 0) and never above 99 before. Exact for every 64-bit size.
unsigned percent(uint64_t done, uint64_t total);

// " · about 2 minutes left, done around 14:05" for what is left at `bytes_per_second`; the
// clock time only while less than a day is left. Empty without a rate.
std::string rate_suffix(uint64_t done, uint64_t total, std::optional<double> bytes_per_second,
                        std::chrono::system_clock::time_point wall_now);

// The summary for the application's state at `now` (the rate's clock) and `wall_now` (the
// clock of the finish time).
StatusSummary summarize(const App& app, std::chrono::steady_clock::time_point now,
                        std::chrono::system_clock::time_point wall_now);

}  // namespace kivo::gui
