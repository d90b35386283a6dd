// kivo-bench: one subcommand per measurement. Figures are printed, never asserted.
#include <iostream>

#include "bench/bench.hpp"

int main(int argc, char** argv) {
  auto& commands = kivo::bench::Registry::commands();
  if (argc < 2 || !commands.contains(argv[1])) {
    std::cerr << "usage: kivo-bench <command> [args...]\n\ncommands:\n";
    for (auto& [name, entry] : commands) std::cerr << "  " << name << "  " << entry.help << "\n";
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  return commands.at(argv[1]).run(args);
}
