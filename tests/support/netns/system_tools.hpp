#pragma once
// Finds and runs the system's network programs (ip, nft, iptables) for the test network.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::test::netns {

// Full path of a system program, looked up in PATH and then in the sbin folders (a test run's
// PATH often lacks them); empty when the program is not installed.
std::filesystem::path find_tool(std::string_view name);

// Runs a program to its end and returns its standard output. Throws std::runtime_error naming
// the command line and quoting its standard error when it cannot start or exits non-zero.
std::string run_checked(const std::filesystem::path& program, const std::vector<std::string>& args);

// Like run_checked, but a failure is ignored: for teardown, where a missing piece is fine.
void run_quietly(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kivo::test::netns
