/*
 * Formats the application's state into text without changing it. `summarize` picks one branch from
 * the busy flag, the phase and the sign-in state, and fills it with the last progress report and
 * the rate worked out from the samples. The steady clock drives the rate and the retry countdown;
 * the wall clock serves only for the finish time.
 */
#include "desktop/src/gui/status.hpp"

#include "desktop/src/gui/app.hpp"
#include "desktop/src/gui/clock.hpp"
#include "desktop/src/gui/text.hpp"
#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kivo::gui {

namespace {

constexpr double DAY_SECONDS = 86400.0;

std::string receiving_title(const App& app) {
  if (!app.progress) return "Receiving";
  const auto& [done, total, files] = *app.progress;
  return fmt::format("Receiving {} \u00b7 {}", file_count_text(files), transfer::byte_amount(total));
}

// "{}%{}": the percentage of the last progress report with the time left.
std::string progress_line(const App& app, std::chrono::steady_clock::time_point now,
                          std::chrono::system_clock::time_point wall_now) {
  // Before the first report there is no total to divide by, so the line is a bare "0%" without a
  // time left.
  if (!app.progress) return "0%";
  const auto& [done, total, files] = *app.progress;
  return fmt::format("{}%{}", percent(done, total), rate_suffix(done, total, rate(app.samples, now), wall_now));
}

}  // namespace

unsigned percent(uint64_t done, uint64_t total) {
  // This also keeps zero away from the division below, since any `done` reaches a total of 0.
  if (done >= total) return 100;
  // done < total here, so the quotient is below 100; the product needs more than 64 bits.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(done) * 100 / total;
  // 2 of 3 gives 200 / 3 = 66, and 199 of 200 gives 99.
  return static_cast<unsigned>(scaled > 99 ? 99 : scaled);
}

std::string rate_suffix(uint64_t done, uint64_t total, std::optional<double> bytes_per_second,
                        std::chrono::system_clock::time_point wall_now) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative rates.
  if (!bytes_per_second || !(*bytes_per_second > 0.0)) return {};
  // The guard stops the unsigned difference from wrapping when `done` exceeds `total`. 600 MB left
  // at 5 MB per second is 120 seconds.
  const double left = static_cast<double>(total > done ? total - done : 0) / *bytes_per_second;
  std::string suffix = fmt::format(" \u00b7 about {} left", duration_text(std::chrono::duration<double>(left)));
  // The limit also keeps the cast in range: a tiny rate gives a number of seconds that the system
  // clock's integer could not hold.
  if (left < DAY_SECONDS) {
    const auto finish = wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                       std::chrono::duration<double>(left));
    suffix += fmt::format(", done around {}", clock::time(finish));
  }
  return suffix;
}

StatusSummary summarize(const App& app, std::chrono::steady_clock::time_point now,
                        std::chrono::system_clock::time_point wall_now) {
  // A running transfer comes before everything else, so the sign-in state is not looked at until
  // `busy` is false.
  if (app.busy) {
    const std::string name = app.sharing ? app.sharing->second : std::string();
    if (const auto* hashing = std::get_if<phase::Hashing>(&app.phase)) {
      return {fmt::format("Preparing \u201c{}\u201d", name),
              fmt::format("Checked {} of {}", transfer::byte_amount(hashing->done), transfer::byte_amount(hashing->total)),
              MenuState::hashing};
    }
    if (const auto* sharing = std::get_if<phase::Sharing>(&app.phase)) {
      std::string title = fmt::format("Sharing \u201c{}\u201d \u00b7 {}", name, transfer::byte_amount(sharing->bytes));
      std::string detail;
      // The order decides: a complete transfer is reported even with no receiver connected, and
      // with none connected an old progress report is not shown.
      if (sharing->everything) detail = "The receiver has everything";
      else if (sharing->receivers == 0) detail = "Waiting for the receiver";
      else if (app.progress) detail = "Receiver has " + progress_line(app, now, wall_now);
      else detail = "Receiver connected";
      return {std::move(title), std::move(detail), MenuState::sharing};
    }
    if (std::holds_alternative<phase::Connecting>(app.phase))
      return {receiving_title(app), "Connecting to the sender\u2026", MenuState::receiving};
    if (const auto* retrying = std::get_if<phase::Retrying>(&app.phase)) {
      return {receiving_title(app),
              fmt::format("{} \u00b7 {}", retrying->no_direct ? "No direct connection" : "Connection lost",
                          countdown(retrying->retry_at, now)),
              MenuState::retrying};
    }
    // Any busy phase not handled above ends here and is shown as receiving.
    return {receiving_title(app), progress_line(app, now, wall_now), MenuState::receiving};
  }
  // Comes before the outcomes, so a finished or failed transfer is not mentioned while signed out.
  if (!app.signed_in) return {"Kivo Transfer \u00b7 not signed in", std::nullopt, MenuState::signed_out};
  if (std::holds_alternative<phase::Done>(app.phase))
    return {"Kivo Transfer \u00b7 download complete", std::nullopt, MenuState::signed_in};
  if (std::holds_alternative<phase::Failed>(app.phase))
    return {"Kivo Transfer \u00b7 transfer stopped", std::nullopt, MenuState::signed_in};
  return {"Kivo Transfer \u00b7 ready", std::nullopt, MenuState::signed_in};
}

std::optional<double> App::speed() const { return rate(samples); }

}  // namespace kivo::gui
