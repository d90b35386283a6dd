#pragma once
// The command line's terminal progress bar: one line at the bottom of standard error, laid out
// by a template, redrawn at most 20 times a second, with other lines printed above it without
// tearing it.
//
//   auto bar = cli::bar("{bytes}/{total_bytes} {wide_bar} {binary_bytes_per_sec} eta {eta}", verbose);
//   (*bar)->set_length(total);
//   (*bar)->set_position(done);
//   (*bar)->println("connected directly");
//   (*bar)->finish_and_clear();
//
// Template keys: {bytes} (position), {total_bytes} (length), both as byte amounts;
// {wide_bar} (the bar, taking the width the rest of the line leaves); {binary_bytes_per_sec}
// (the rate); {eta} (the time left). Anything else outside braces is printed as it is.
//
// Where it draws: on a terminal, the bar line is drawn and redrawn in place. When standard error
// is not a terminal, or the bar is hidden (the connection log owns standard error with -v), no
// bar is drawn at all and println() writes plain lines. The bar never colours its output, so
// it needs no NO_COLOR handling of its own and never puts escape sequences into a log or a pipe.
//
// Time is an input: the bar reads its clock for the redraw limit and the rate, so tests drive it
// with a clock of their own. All members may be called from any thread; one lock serialises the
// state and every write, so a printed line and the redrawn bar reach the terminal as one write.
#include "base/error_chain.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::cli {

// Where a bar writes.
struct DrawTarget {
  // Writes its argument whole (the terminal or a test's buffer).
  std::function<void(std::string_view)> write;
  // True: a terminal, on which the bar line is drawn. False: plain lines only, no bar.
  bool terminal = false;
  // Columns of the terminal; only asked when `terminal`.
  std::function<size_t()> width;
};

// Standard error: a terminal target when it is one and `hidden` is false, else plain lines.
DrawTarget stderr_target(bool hidden);

using BarClock = std::function<std::chrono::steady_clock::time_point()>;

// One piece of a template: literal text, or one of its keys.
struct TemplatePart {
  enum class Key { Text, Bytes, TotalBytes, WideBar, BytesPerSec, Eta };
  Key key = Key::Text;
  std::string text;  // only for Key::Text
};

// Reads a template; an unknown key, an unclosed brace or a second {wide_bar} is an error.
Outcome<std::vector<TemplatePart>> parse_template(std::string_view text);

// What one draw shows.
struct BarState {
  uint64_t position = 0;
  uint64_t length = 0;
  std::optional<double> bytes_per_sec;  // none: not measured yet (less than a second of reports)
};

// The bar line for `state`, at most `width - 1` columns wide so that it never wraps.
std::string render_bar(const std::vector<TemplatePart>& parts, const BarState& state, size_t width);

// The time left as shown: "42s", "3m 05s", "2h 07m"; "-" when it cannot be worked out yet.
std::string eta_text(const BarState& state);

class ProgressBar {
public:
  // The smallest time between two redraws for new positions: at most 20 a second.
  static constexpr std::chrono::milliseconds redraw_interval{50};

  // A bar without a length: it draws nothing until it has a length and then a position.
  static Outcome<std::unique_ptr<ProgressBar>> make(std::string_view tmpl, DrawTarget target,
                                                    BarClock clock = std::chrono::steady_clock::now);
  // A bar that is still unfinished finishes itself and clears its line.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The length is shown from the next set_position() on.
  void set_length(uint64_t length);
  void set_position(uint64_t position);
  // Prints `line` and a line end above the bar; the bar is drawn again below it. Printed the
  // same when the bar is hidden, finished or has no length yet.
  void println(std::string_view line);
  // Starts measuring the rate and time left again from the next position, so that a pause
  // (the wait before a retry) does not count into them.
  void reset_eta();
  // Takes the bar off the terminal for good; later updates draw nothing.
  void finish_and_clear();
  bool is_finished() const;

private:
  ProgressBar(std::vector<TemplatePart> parts, DrawTarget target, BarClock clock);
  // The caller holds mutex_.
  void update();
  void start_measuring(std::chrono::steady_clock::time_point now);
  // The bar line drawn over the current line; marks it shown.
  std::string draw_text();

  const std::vector<TemplatePart> parts_;
  const DrawTarget target_;
  const BarClock clock_;

  mutable std::mutex mutex_;
  std::optional<uint64_t> length_;  // none until set_length: nothing is drawn
  uint64_t position_ = 0;
  bool finished_ = false;
  bool shown_ = false;  // the bar line is on the terminal now (the cursor is at its end)
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
  // Where the rate is measured from: taken at the first update after creation or reset_eta().
  std::optional<std::chrono::steady_clock::time_point> origin_time_;
  uint64_t origin_position_ = 0;
};

// The program's bars: on standard error, hidden when `hidden`; shared with event callbacks.
Outcome<std::shared_ptr<ProgressBar>> bar(std::string_view tmpl, bool hidden);

}  // namespace kivo::cli
