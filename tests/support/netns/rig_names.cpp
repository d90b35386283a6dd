#include "tests/support/netns/rig_names.hpp"

#include <atomic>
#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <unistd.h>

#include "tests/support/netns/system_tools.hpp"

namespace kivo::test::netns {
namespace {

constexpr std::string_view kPrefix = "kivo-rig-";

// The start time of a process in clock ticks since boot (field 22 of /proc/PID/stat); with the
// pid it names the process for good, since pids are reused.
std::optional<std::string> start_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: count from its closing one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) return field;
  }
  return std::nullopt;
}

}  // namespace

std::string new_rig_prefix() {
  static std::atomic<int> next{0};
  static const std::string self = std::to_string(::getpid()) + "-" + start_time(::getpid()).value_or("0");
  return std::string(kPrefix) + self + "-" + std::to_string(next++) + "-";
}

void remove_namespace(const std::string& name) {
  static const std::filesystem::path ip = find_tool("ip");
  // A namespace stays alive while a process is in it, and `ip netns del` only drops the name.
  try {
    std::istringstream pids(run_checked(ip, {"netns", "pids", name}));
    for (std::string line; std::getline(pids, line);) {
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
      if (ec == std::errc() && pid > 0 && pid != ::getpid()) ::kill(pid, SIGKILL);
    }
  } catch (const std::exception&) {
  }
  run_quietly(ip, {"netns", "del", name});
}

void remove_stale_rigs() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // kivo-rig-<pid>-<start>-<n>-<node>
    std::string_view rest = std::string_view(name).substr(kPrefix.size());
    size_t dash = rest.find('-');
    size_t dash2 = dash == std::string_view::npos ? dash : rest.find('-', dash + 1);
    if (dash2 == std::string_view::npos) continue;
    pid_t pid = 0;
    if (std::from_chars(rest.data(), rest.data() + dash, pid).ec != std::errc()) continue;
    std::string start(rest.substr(dash + 1, dash2 - dash - 1));
    auto now = start_time(pid);
    if (now && *now == start) continue;
    remove_namespace(name);
  }
}

}  // namespace kivo::test::netns
