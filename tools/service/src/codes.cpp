#include "tools/service/src/codes.hpp"

#include "tools/service/src/accounts.hpp"
#include "tools/service/src/crypto.hpp"

#include <spdlog/spdlog.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

extern char** environ;

namespace kivo::service {

CodeRequest Codes::issue(const std::string& email, const std::string& client) {
  forget_expired();
  const int64_t now = now_seconds();
  if (!address_requests_.allows(email, now) || !client_requests_.allows(client, now)) return CodeRequest::TooMany;
  address_requests_.add(email, now);
  client_requests_.add(client, now);
  Pending p{random_digits(6), now + lifetime_seconds, max_attempts};
  pending_[email] = p;
  deliver(email, p.code);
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
  std::erase_if(pending_, [now](const auto& kv) { return kv.second.expires <= now; });
}

void Codes::deliver(const std::string& email, const std::string& code) {
  if (command_.empty()) {
    // Development delivery, announced at start-up: without a command the log is the mailbox.
    spdlog::info("sign-in code for {}: {}", email, code);
    return;
  }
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
  // Reap it off the server thread; the command may take its time to hand the mail over.
  std::thread([pid, email] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      spdlog::error("the code command failed for {} (status {})", email, status);
  }).detach();
}

}  // namespace kivo::service
