#pragma once
// kivo-bench subcommands register themselves here; each lives in its own file in this folder.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kivo::bench {

using Command = std::function<int(const std::vector<std::string>& args)>;

struct Registry {
  struct Entry {
    std::string help;
    Command run;
  };
  static std::map<std::string, Entry>& commands() {
    static std::map<std::string, Entry> all;
    return all;
  }
};

struct Register {
  Register(std::string name, std::string help, Command run) {
    Registry::commands()[std::move(name)] = {std::move(help), std::move(run)};
  }
};

}  // namespace kivo::bench
