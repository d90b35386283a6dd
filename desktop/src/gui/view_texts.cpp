/*
 * Turns byte counts, rates and durations into display strings. Progress arrays hold bytes done,
 * total bytes and file count, in that order. The running views both get their time left from
 * seconds_left, whose empty result stands for no usable rate, and pass it to clock_after only when
 * it is under a day.
 */
#include "desktop/src/gui/view_texts.hpp"

#include "desktop/src/gui/clock.hpp"
#include "desktop/src/gui/text.hpp"
#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>

#include <cmath>

namespace kivo::gui {

namespace {

constexpr const char* DASH = "\u2013";
constexpr double DAY_SECONDS = 86'400.0;

// Seconds left at `rate`; none without a usable rate.
std::optional<double> seconds_left(uint64_t done, uint64_t total, std::optional<double> rate) {
  // Written as a negated comparison so that NaN is rejected along with zero and negative rates.
  if (!rate || !(*rate > 0.0) || !std::isfinite(*rate)) return std::nullopt;
  // Unsigned subtraction would wrap if done passed total, so that case gives zero seconds.
  return static_cast<double>(total > done ? total - done : 0) / *rate;
}

std::string clock_after(std::chrono::system_clock::time_point wall_now, double seconds) {
  return clock::time(wall_now + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    std::chrono::duration<double>(seconds)));
}

std::string per_second(double bytes) {
  // Clamped at zero first because converting a negative double to an unsigned integer is
  // undefined.
  return transfer::byte_amount(static_cast<uint64_t>(std::floor(std::max(0.0, bytes)))) + "/s";
}

}  // namespace

std::string percent_text(uint64_t done, uint64_t total) {
  // Also covers a total of zero, which keeps the division below valid.
  if (done >= total) return "100";
  // done < total, so the quotient is below 1000; the product may need more than 64 bits.
  const auto p = static_cast<unsigned>(std::min<unsigned __int128>(
      static_cast<unsigned __int128>(done) * 1000 / total, 999));
  // p counts tenths of a percent: 2 of 3 bytes gives 666, shown as 66.6.
  return fmt::format("{}.{}", p / 10, p % 10);
}

std::array<std::string, 3> stats_texts(std::optional<std::array<uint64_t, 3>> progress, std::optional<double> rate,
                                       bool paused, std::chrono::system_clock::time_point wall_now) {
  // Checked first, so a pause hides even a known rate.
  if (paused) return {DASH, "paused", DASH};
  if (progress) {
    const auto [done, total, files] = *progress;
    if (const std::optional<double> left = seconds_left(done, total, rate)) {
      // Same limit as in sharing_progress_text: 86,399.9 seconds still gets a clock time, 86,400
      // gets the dash.
      const bool within_a_day = std::floor(*left) <= DAY_SECONDS - 1;
      return {per_second(*rate), "about " + duration_text(std::chrono::duration<double>(*left)),
              within_a_day ? clock_after(wall_now, *left) : std::string(DASH)};
    }
  }
  return {DASH, "estimating\u2026", DASH};
}

std::string sharing_progress_text(uint64_t done, uint64_t total, std::optional<double> rate,
                                  std::chrono::system_clock::time_point wall_now) {
  std::string suffix;
  if (const std::optional<double> left = seconds_left(done, total, rate); left && *left < DAY_SECONDS)
    suffix = " \u00b7 DONE " + clock_after(wall_now, *left);
  return fmt::format("{}% \u00b7 {} / {}{}", percent_text(done, total), transfer::byte_amount(done),
                     transfer::byte_amount(total), suffix);
}

DoneTexts done_texts(std::optional<std::array<uint64_t, 3>> progress, std::optional<uint64_t> base,
                     std::chrono::steady_clock::duration took) {
  const uint64_t files = progress ? (*progress)[2] : 0;
  const uint64_t total = progress ? (*progress)[1] : 0;
  // Without a base the whole total counts as moved; a base above the total gives zero rather than
  // wrapping.
  const uint64_t fresh = base ? (total > *base ? total - *base : 0) : total;
  DoneTexts texts;
  texts.title = files != 0 ? "Received " + file_count_text(files) : "Received";
  // Missing progress also leaves total at zero, so the result is then just the title.
  if (total != 0) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(took).count();
    // Keeps the division below from hitting zero when the receive took under a second. With 10 MiB
    // in total, 4 MiB already on disk and 3.9 seconds taken, the average is 6 MiB over 3 seconds,
    // or 2 MiB/s.
    const uint64_t seconds = whole > 0 ? static_cast<uint64_t>(whole) : 1;
    texts.size_time_average = std::array<std::string, 3>{
        transfer::byte_amount(total), duration_text(std::chrono::duration<double>(took)),
        transfer::byte_amount(fresh / seconds) + "/s"};
  }
  return texts;
}

std::optional<std::string> kept_text(bool receiving, std::optional<std::array<uint64_t, 3>> progress,
                                     const std::filesystem::path& save_dir) {
  // Zero bytes done counts as nothing kept, even when progress was reported.
  if (!receiving || !progress || (*progress)[0] == 0) return std::nullopt;
  return fmt::format("{} of {} is kept in {}. Try again anytime with the same ticket.",
                     transfer::byte_amount((*progress)[0]), transfer::byte_amount((*progress)[1]), folder_name(save_dir));
}

}  // namespace kivo::gui
