#pragma once
// The figures the transfer views show, worked out apart from drawing: the percent text, the
// statistics of a running transfer, the finished receive's cells and what a failed receive kept.
// Pure functions, safe on any thread.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kivo::gui {

// "42.7", "0.0", "99.9" while done < total (rounded down, never 100 before the end), else "100".
std::string percent_text(uint64_t done, uint64_t total);

// The rate, time-left and finish-time texts: ("–", "paused", "–") while paused; with progress
// and a rate "2.00 MiB/s", "about 3 minutes" and the clock time of the end (or "–" a day or more
// ahead); otherwise ("–", "estimating…", "–").
std::array<std::string, 3> stats_texts(std::optional<std::array<uint64_t, 3>> progress, std::optional<double> rate,
                                       bool paused, std::chrono::system_clock::time_point wall_now);

// The sharing view's progress line: "42.7% · 1.00 MiB / 2.34 MiB" and, while a rate is known and
// less than a day is left, " · DONE 14:05".
std::string sharing_progress_text(uint64_t done, uint64_t total, std::optional<double> rate,
                                  std::chrono::system_clock::time_point wall_now);

// A finished receive: its title and, when it moved anything, the size, time and average texts.
struct DoneTexts {
  std::string title;
  std::optional<std::array<std::string, 3>> size_time_average;
};
// `base` is what the receive found on disk already; the average counts only the rest, over the
// whole seconds taken (at least one).
DoneTexts done_texts(std::optional<std::array<uint64_t, 3>> progress, std::optional<uint64_t> base,
                     std::chrono::steady_clock::duration took);

// "4.00 MiB of 10.00 MiB is kept in Downloads. Try again anytime with the same ticket." for a
// receive that got some bytes; none otherwise.
std::optional<std::string> kept_text(bool receiving, std::optional<std::array<uint64_t, 3>> progress,
                                     const std::filesystem::path& save_dir);

}  // namespace kivo::gui
