// The process-wide logging state: the filter in force and the spdlog logger records go to.
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdlib>
#include <mutex>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "base/log/setup.hpp"

namespace kivo::log {

namespace detail {
std::atomic<uint32_t> g_generation{0};
std::atomic<uint8_t> g_most_verbose{static_cast<uint8_t>(Level::Off)};
}  // namespace detail

namespace {

struct State {
  std::mutex mutex;
  Filter filter;                            // in force
  std::shared_ptr<spdlog::logger> logger;   // null while logging is off
  bool installed = false;                   // install() has succeeded once
  uint32_t generation = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: records may be written during exit
  return *s;
}

// Applies a new filter and logger (or none: logging off). With the state's mutex held.
void apply(State& s, Filter filter, std::shared_ptr<spdlog::logger> logger) {
  s.filter = std::move(filter);
  s.logger = std::move(logger);
  if (++s.generation == 0) ++s.generation;  // 0 is reserved for "never looked up"
  detail::g_generation.store(s.logger ? s.generation : 0, std::memory_order_release);
  Level most = s.logger ? s.filter.most_verbose() : Level::Off;
  detail::g_most_verbose.store(static_cast<uint8_t>(most), std::memory_order_release);
}

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// The level as "TRACE", "DEBUG", " INFO", " WARN", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::trace: text = "TRACE"; break;
      case spdlog::level::debug: text = "DEBUG"; break;
      case spdlog::level::info: text = " INFO"; break;
      case spdlog::level::warn: text = " WARN"; break;
      default: text = "ERROR"; break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

// The full name of the writing thread and a space, nothing for unnamed threads. The OS keeps only
// 15 bytes of a thread name; logs show the whole one ("oruk-blob-store-3").
class ThreadNameFlag final : public spdlog::custom_flag_formatter {
public:
  void format(const spdlog::details::log_msg&, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string& name = current_thread_name();
    if (name.empty()) return;
    dest.append(name.data(), name.data() + name.size());
    dest.push_back(' ');
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<ThreadNameFlag>();
  }
};

std::unique_ptr<spdlog::formatter> make_formatter(bool with_time) {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*');
  f->add_flag<ThreadNameFlag>('&');
  f->set_pattern(with_time ? "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %&%v" : "%* %v");
  return f;
}

std::shared_ptr<spdlog::logger> make_logger(std::shared_ptr<spdlog::sinks::sink> sink, bool with_time) {
  auto logger = std::make_shared<spdlog::logger>("kivo", std::move(sink));
  logger->set_formatter(make_formatter(with_time));
  logger->set_level(spdlog::level::trace);  // the filter decides before records get here
  return logger;
}

}  // namespace

uint64_t Target::refresh(uint32_t gen) const noexcept {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Read the generation again under the lock: it may have moved on since the caller looked.
  uint32_t current = detail::g_generation.load(std::memory_order_acquire);
  Level level = current == 0 ? Level::Off : s.filter.level_for(name_);
  uint64_t value = (uint64_t(current) << 8) | static_cast<uint8_t>(level);
  cache_.store(value, std::memory_order_release);
  static_cast<void>(gen);
  return value;
}

namespace detail {

void write(const Target& target, Level level, std::string_view message) {
  std::shared_ptr<spdlog::logger> logger;
  {
    State& s = state();
    std::lock_guard lock(s.mutex);
    logger = s.logger;
  }
  if (!logger) return;
  Span current = Span::current();
  std::string line;
  if (!current.is_none()) {
    line = current.chain();
    line += ": ";
  }
  line += target.name();
  line += ": ";
  line += message;
  logger->log(spdlog_level(level), std::string_view(line));
}

}  // namespace detail

bool colour_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  return !(no_color && *no_color);
}

Result<void> install(const Filter& filter, bool colour) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return std::unexpected(AnyError::msg("failed to set global default subscriber"));
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      colour ? spdlog::color_mode::always : spdlog::color_mode::never);
  apply(s, filter, make_logger(std::move(sink), true));
  s.installed = true;
  return {};
}

Result<void> install_from_env() { return install(Filter::from_env(), colour_from_env()); }

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;

  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(std::move(line));
  }
  void flush_() override {}

  std::vector<std::string> copy() {
    std::lock_guard lock(mutex_);
    return lines;
  }
};

Capture::Capture(const Filter& filter) : sink_(std::make_shared<Sink>()) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  apply(s, filter, make_logger(sink_, false));
}

Capture::~Capture() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  apply(s, Filter(), nullptr);
}

std::vector<std::string> Capture::lines() const { return sink_->copy(); }

bool Capture::contains(std::string_view text) const {
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace kivo::log
