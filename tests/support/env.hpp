#pragma once
// Sets or removes environment variables for one test and puts them back afterwards. Each test
// runs in its own process (CTest), so changing the environment is safe here.
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace kivo::test {

class ScopedEnv {
public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kivo::test
