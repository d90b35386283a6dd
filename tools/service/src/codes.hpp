#pragma once
// Pending e-mail sign-in codes. They live only in this process's memory (never in the database),
// expire after ten minutes and allow five wrong guesses; delivery is by an operator's command
// or, for development, the service's log.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::service {

class Codes {
public:
  static constexpr int64_t lifetime_seconds = 600;
  static constexpr int max_attempts = 5;

  // `command`: a program run with the e-mail and the code as its two arguments; empty = log.
  explicit Codes(std::string command) : command_(std::move(command)) {}

  // Makes a new code for the address (replacing any pending one) and delivers it.
  void issue(const std::string& email);
  // True once for the right code; a wrong guess uses up an attempt.
  bool redeem(const std::string& email, std::string_view code);
  // The pending code, for the admin interface.
  std::optional<std::string> pending(const std::string& email);

private:
  struct Pending {
    std::string code;
    int64_t expires = 0;
    int attempts_left = max_attempts;
  };
  void deliver(const std::string& email, const std::string& code);
  void forget_expired();

  std::string command_;
  std::map<std::string, Pending> pending_;
};

}  // namespace kivo::service
