#pragma once
// Pending e-mail sign-in codes. They live only in this process's memory (never in the database),
// expire after ten minutes and allow five wrong guesses each; delivery is by an operator's
// command or, for development, the service's log.
//
// A six-digit code is only as strong as the number of guesses an attacker gets, so guesses and
// code requests are budgeted per address and per client address, and a new code does not reset
// the address's guess budget: once an address has used up its wrong guesses, no code for it is
// accepted until its window ends (the right one included). That lets anyone lock an address out
// of e-mail sign-in for a day, which is the price of not letting anyone into it.
#include "tools/service/src/window_counter.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::service {

// Busy: the delivery queue is full (the mail command is slower than the requests come).
enum class CodeRequest { Sent, TooMany, Busy };
enum class CodeCheck { Right, Wrong, TooMany };

class Codes {
public:
  static constexpr int64_t lifetime_seconds = 600;
  static constexpr int max_attempts = 5;
  // Codes sent to one address per hour, and asked for by one client per hour.
  static constexpr int requests_per_address = 5;
  static constexpr int requests_per_client = 20;
  // Wrong guesses for one address per day (across all its codes), and by one client per hour.
  static constexpr int wrong_guesses_per_address = 20;
  static constexpr int wrong_guesses_per_client = 50;
  // Addresses and clients tracked at once; beyond, new ones are refused until windows end.
  static constexpr size_t max_tracked = 100'000;
  // Codes pending at once; beyond, requests are refused until some expire.
  static constexpr size_t max_pending = 100'000;
  // Mail commands running at once, and deliveries waiting for one; beyond, requests are refused.
  static constexpr size_t delivery_workers = 4;
  static constexpr size_t delivery_queue = 64;

  // `command`: a program run with the e-mail and the code as its two arguments; empty = log.
  explicit Codes(std::string command);
  // Waits for the commands that are running; deliveries still queued are dropped.
  ~Codes();
  Codes(const Codes&) = delete;
  Codes& operator=(const Codes&) = delete;

  // Makes a new code for the address (replacing any pending one) and delivers it, unless the
  // address or the client (`client_key` of its address) asked too often.
  CodeRequest issue(const std::string& email, const std::string& client);
  // Right once for the right code; a wrong guess uses up an attempt of the code and of the
  // address's and the client's budgets. TooMany: a budget is used up; nothing was compared.
  CodeCheck redeem(const std::string& email, std::string_view code, const std::string& client);
  // The pending code, for the admin interface.
  std::optional<std::string> pending(const std::string& email);

private:
  struct Pending {
    std::string code;
    int64_t expires = 0;
    int attempts_left = max_attempts;
  };
  void run_command(const std::string& email, const std::string& code);
  void delivery_worker();
  void forget_expired();

  std::string command_;
  std::map<std::string, Pending> pending_;
  // (expiry, address) in the order codes were made, which is expiry order (one lifetime for
  // all); an entry whose address has since got a newer code is skipped when it comes up.
  std::deque<std::pair<int64_t, std::string>> expiry_order_;

  // Deliveries for the command: the server thread queues, the workers take.
  std::mutex delivery_mutex_;
  std::condition_variable delivery_ready_;
  std::deque<std::pair<std::string, std::string>> deliveries_;  // (address, code); at most delivery_queue
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  WindowCounter address_requests_{3600, requests_per_address, max_tracked};
  WindowCounter client_requests_{3600, requests_per_client, max_tracked};
  WindowCounter address_guesses_{86400, wrong_guesses_per_address, max_tracked};
  WindowCounter client_guesses_{3600, wrong_guesses_per_client, max_tracked};
};

}  // namespace kivo::service
