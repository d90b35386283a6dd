#include "tools/service/src/codes.hpp"

#include "tools/service/src/accounts.hpp"
#include "tools/service/src/crypto.hpp"

#include <spdlog/spdlog.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace kivo::service {

Codes::Codes(std::string command) : command_(std::move(command)) {
  if (command_.empty()) return;
  for (size_t i = 0; i < delivery_workers; ++i) workers_.emplace_back([this] { delivery_worker(); });
}

Codes::~Codes() {
  {
    std::lock_guard lock(delivery_mutex_);
    stopping_ = true;
  }
  delivery_ready_.notify_all();
  for (auto& w : workers_) w.join();
}

CodeRequest Codes::issue(const std::string& email, const std::string& client) {
  forget_expired();
  const int64_t now = now_seconds();
  if (!address_requests_.allows(email, now) || !client_requests_.allows(client, now)) return CodeRequest::TooMany;
  if (pending_.size() >= max_pending && !pending_.contains(email)) return CodeRequest::Busy;
  Pending p{random_digits(6), now + lifetime_seconds, max_attempts};
  if (command_.empty()) {
    // Development delivery, announced at start-up: without a command the log is the mailbox.
    spdlog::info("sign-in code for {}: {}", email, p.code);
  } else {
    std::lock_guard lock(delivery_mutex_);
    if (deliveries_.size() >= delivery_queue) return CodeRequest::Busy;
    deliveries_.emplace_back(email, p.code);
    delivery_ready_.notify_one();
  }
  address_requests_.add(email, now);
  client_requests_.add(client, now);
  pending_[email] = p;
  expiry_order_.emplace_back(p.expires, email);
  return CodeRequest::Sent;
}

CodeCheck Codes::redeem(const std::string& email, std::string_view code, const std::string& client) {
  forget_expired();
  const int64_t now = now_seconds();
  if (!address_guesses_.allows(email, now) || !client_guesses_.allows(client, now)) return CodeCheck::TooMany;
  auto it = pending_.find(email);
  if (it != pending_.end() && equal_secret(it->second.code, code)) {
    pending_.erase(it);
    return CodeCheck::Right;
  }
  // A guess without a pending code counts too: it costs the attacker the same.
  address_guesses_.add(email, now);
  client_guesses_.add(client, now);
  if (it != pending_.end() && --it->second.attempts_left <= 0) pending_.erase(it);
  return CodeCheck::Wrong;
}

std::optional<std::string> Codes::pending(const std::string& email) {
  forget_expired();
  auto it = pending_.find(email);
  if (it == pending_.end()) return std::nullopt;
  return it->second.code;
}

void Codes::forget_expired() {
  const int64_t now = now_seconds();
  while (!expiry_order_.empty() && expiry_order_.front().first <= now) {
    auto it = pending_.find(expiry_order_.front().second);
    // Only the code this entry was made for; a newer code of the address has its own entry.
    if (it != pending_.end() && it->second.expires <= now) pending_.erase(it);
    expiry_order_.pop_front();
  }
}

void Codes::delivery_worker() {
  for (;;) {
    std::pair<std::string, std::string> next;
    {
      std::unique_lock lock(delivery_mutex_);
      delivery_ready_.wait(lock, [this] { return stopping_ || !deliveries_.empty(); });
      if (stopping_) return;
      next = std::move(deliveries_.front());
      deliveries_.pop_front();
    }
    run_command(next.first, next.second);
  }
}

void Codes::run_command(const std::string& email, const std::string& code) {
  // The command gets the values as separate arguments and no shell ever sees them.
  std::vector<std::string> args{command_, email, code};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command_.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    spdlog::error("cannot start the code command {}: {}", command_, std::strerror(rc));
    return;
  }
  // This worker waits for it: the command may take its time to hand the mail over, and the
  // number of workers bounds how many run at once.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    spdlog::error("the code command failed for {} (status {})", email, status);
}

}  // namespace kivo::service
