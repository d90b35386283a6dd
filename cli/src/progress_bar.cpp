#include "cli/src/progress_bar.hpp"

#include "transfer/src/lib/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>

#include <sys/ioctl.h>
#include <unistd.h>

namespace kivo::cli {

namespace {

// Back to the start of the line and erase it; the cursor stays on that line.
constexpr std::string_view erase_line = "\r\x1b[2K";
// Columns taken when the terminal does not say.
constexpr size_t default_width = 80;
constexpr std::chrono::seconds min_rate_window{1};

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

size_t columns(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if (!is_continuation(c)) ++n;
  return n;
}

// The first `limit` columns of the text, never cutting a character in two.
std::string_view first_columns(std::string_view text, size_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    if (n == limit) return text.substr(0, i);
    ++n;
  }
  return text;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to show it; the bar is only a display
    text.remove_prefix(static_cast<size_t>(n));
  }
}

size_t stderr_width() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return default_width;
}

}  // namespace

DrawTarget stderr_target(bool hidden) {
  return DrawTarget{write_stderr, !hidden && ::isatty(STDERR_FILENO) == 1, stderr_width};
}

Outcome<std::vector<TemplatePart>> parse_template(std::string_view text) {
  using Key = TemplatePart::Key;
  std::vector<TemplatePart> parts;
  bool wide = false;
  while (!text.empty()) {
    size_t open = text.find('{');
    size_t stray = text.find('}');
    if (stray < open) return fail(fmt::format("progress bar template has a '}}' without a '{{': {}", text));
    if (open != 0) {
      parts.push_back({Key::Text, std::string(text.substr(0, open))});
      if (open == std::string_view::npos) break;
      text.remove_prefix(open);
    }
    size_t close = text.find('}');
    if (close == std::string_view::npos) return fail(fmt::format("progress bar template has an unclosed '{{': {}", text));
    std::string_view name = text.substr(1, close - 1);
    Key key;
    if (name == "bytes") key = Key::Bytes;
    else if (name == "total_bytes") key = Key::TotalBytes;
    else if (name == "wide_bar") key = Key::WideBar;
    else if (name == "binary_bytes_per_sec") key = Key::BytesPerSec;
    else if (name == "eta") key = Key::Eta;
    else return fail(fmt::format("progress bar template has an unknown key {{{}}}", name));
    if (key == Key::WideBar) {
      if (wide) return fail("progress bar template has more than one {wide_bar}");
      wide = true;
    }
    parts.push_back({key, {}});
    text.remove_prefix(close + 1);
  }
  return parts;
}

std::string eta_text(const BarState& state) {
  if (state.position >= state.length) return "0s";
  if (!state.bytes_per_sec || *state.bytes_per_sec <= 0) return "-";
  double seconds = std::ceil(static_cast<double>(state.length - state.position) / *state.bytes_per_sec);
  // Beyond a thousand hours the figure says nothing; it also keeps the conversion in range.
  if (seconds >= 1000.0 * 3600) return "-";
  auto s = static_cast<uint64_t>(seconds);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m", s / 3600, s % 3600 / 60);
}

std::string render_bar(const std::vector<TemplatePart>& parts, const BarState& state, size_t width) {
  using Key = TemplatePart::Key;
  // Everything but the bar first, to learn how much of the line the bar may take.
  std::vector<std::string> texts;
  size_t fixed = 0;
  for (const auto& part : parts) {
    std::string text;
    switch (part.key) {
      case Key::Text: text = part.text; break;
      case Key::Bytes: text = transfer::byte_amount(state.position); break;
      case Key::TotalBytes: text = transfer::byte_amount(state.length); break;
      case Key::BytesPerSec: {
        uint64_t rate = 0;
        // Rates beyond what 64 bits hold cannot occur from byte counts; clamp for the cast.
        if (state.bytes_per_sec && *state.bytes_per_sec > 0)
          rate = *state.bytes_per_sec >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(*state.bytes_per_sec);
        text = transfer::byte_amount(rate) + "/s";
        break;
      }
      case Key::Eta: text = eta_text(state); break;
      case Key::WideBar: break;
    }
    fixed += columns(text);
    texts.push_back(std::move(text));
  }
  // One column stays free: a line that fills the last column makes some terminals wrap.
  const size_t room = width > 0 ? width - 1 : 0;
  const size_t bar_width = room > fixed ? room - fixed : 0;
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].key != Key::WideBar) {
      line += texts[i];
      continue;
    }
    double fraction = state.length == 0 ? 1.0
                                        : static_cast<double>(std::min(state.position, state.length)) /
                                              static_cast<double>(state.length);
    auto filled = std::min(bar_width, static_cast<size_t>(fraction * static_cast<double>(bar_width)));
    line.append(filled, '#');
    line.append(bar_width - filled, '-');
  }
  return std::string(first_columns(line, room));
}

ProgressBar::ProgressBar(std::vector<TemplatePart> parts, DrawTarget target, BarClock clock)
    : parts_(std::move(parts)), target_(std::move(target)), clock_(std::move(clock)) {}

Outcome<std::unique_ptr<ProgressBar>> ProgressBar::make(std::string_view tmpl, DrawTarget target, BarClock clock) {
  auto parts = parse_template(tmpl);
  if (!parts) return std::unexpected(parts.error());
  return std::unique_ptr<ProgressBar>(new ProgressBar(std::move(*parts), std::move(target), std::move(clock)));
}

ProgressBar::~ProgressBar() { finish_and_clear(); }

void ProgressBar::set_length(uint64_t length) {
  std::lock_guard lock(mutex_);
  // Drawn with the next position: the callers set the length and then the position of one
  // report, and a draw between the two would show the old position, then hold the new one back
  // for the redraw limit.
  length_ = length;
}

void ProgressBar::set_position(uint64_t position) {
  std::lock_guard lock(mutex_);
  position_ = position;
  update();
}

void ProgressBar::reset_eta() {
  std::lock_guard lock(mutex_);
  origin_time_.reset();
}

bool ProgressBar::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void ProgressBar::println(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::string out;
  if (shown_) out += erase_line;
  out += line;
  out += '\n';
  shown_ = false;
  // Drawn again at once whatever the redraw limit says: the bar stays the last line.
  if (target_.terminal && length_ && !finished_) out += draw_text();
  target_.write(out);
}

void ProgressBar::finish_and_clear() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (shown_) target_.write(erase_line);
  shown_ = false;
}

void ProgressBar::start_measuring(std::chrono::steady_clock::time_point now) {
  // A position below the start (data of a failed attempt given up) starts the measure again.
  if (!origin_time_ || position_ < origin_position_) {
    origin_time_ = now;
    origin_position_ = position_;
  }
}

std::string ProgressBar::draw_text() {
  auto now = clock_();
  start_measuring(now);
  BarState state{position_, *length_, std::nullopt};
  std::chrono::duration<double> elapsed = now - *origin_time_;
  // Over less than a second a rate says little: the first reports come in bursts.
  if (elapsed >= min_rate_window) state.bytes_per_sec = static_cast<double>(position_ - origin_position_) / elapsed.count();
  last_draw_ = now;
  shown_ = true;
  return std::string(erase_line) + render_bar(parts_, state, target_.width());
}

void ProgressBar::update() {
  if (finished_ || !length_) return;
  auto now = clock_();
  // The rate is measured from the first update even when the bar is not drawn.
  start_measuring(now);
  if (!target_.terminal) return;
  if (last_draw_ && now - *last_draw_ < redraw_interval) return;
  target_.write(draw_text());
}

Outcome<std::shared_ptr<ProgressBar>> bar(std::string_view tmpl, bool hidden) {
  auto made = ProgressBar::make(tmpl, stderr_target(hidden));
  if (!made) return std::unexpected(made.error());
  return std::shared_ptr<ProgressBar>(std::move(*made));
}

}  // namespace kivo::cli
