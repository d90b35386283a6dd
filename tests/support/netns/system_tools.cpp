/*
 * Searches folders for a program, then runs it through run(), turning failure into either an
 * exception that carries the command line or silence.
 */
#include "tests/support/netns/system_tools.hpp"

#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

#include "tests/support/process.hpp"

namespace kivo::test::netns {

std::filesystem::path find_tool(std::string_view name) {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      // With no colon left, substr(0, npos) takes the whole rest: "/a:/b" gives "/a", then "/b",
      // and the loop ends.
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) dirs.emplace_back(dir);
  for (const auto& dir : dirs) {
    // An empty PATH entry, as in "/a::/b", would make the candidate a bare name, matched in the
    // current directory.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

// For error messages only, since arguments are joined unquoted: /sbin/ip with {"netns", "del",
// "x"} reads "ip netns del x".
std::string command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::string line = program.filename().string();
  for (const auto& a : args) line += " " + a;
  return line;
}

}  // namespace

std::string run_checked(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ProcessResult result;
  try {
    result = run(program, args);
  } catch (const std::exception& e) {
    throw std::runtime_error(command_line(program, args) + ": " + e.what());
  }
  if (result.status != 0) {
    throw std::runtime_error(command_line(program, args) + ": exit status " + std::to_string(result.status) +
                             ": " + result.err);
  }
  return result.out;
}

// A non-zero exit status is discarded with the result; the catch covers run() throwing.
void run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args) {
  try {
    (void)run(program, args);
  } catch (const std::exception&) {
  }
}

}  // namespace kivo::test::netns
