#pragma once
// The service's state: accounts, sign-in tokens (stored as SHA-256 digests), monthly counters,
// registered shares, receiver registrations and device sign-ins, all in one SQLite file.
// Every query binds its values; nothing from a request is ever spliced into SQL.
#include "tools/service/src/db.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::service {

// A free account's monthly allowance in each direction: 50 GiB.
inline constexpr uint64_t free_limit = 53687091200ULL;

struct Account {
  std::string id;
  std::string email;
  bool pro = false;
  uint64_t used = 0;      // bytes registered for sending this month
  uint64_t received = 0;  // bytes registered for receiving this month
  // The monthly allowance in each direction; none for "Pro" accounts.
  std::optional<uint64_t> limit() const { return pro ? std::nullopt : std::optional(free_limit); }
};

// What a token is good for: the programs' API, or a browser session on the service's pages.
enum class TokenKind { Api, Web };

// Conflict: the endpoint id is already registered for the share by another account, or a share
// names another size than the one its hash is registered with.
enum class Outcome { Ok, OverLimit, NotFound, Conflict };

struct ShareResult {
  Outcome outcome = Outcome::Ok;
  uint64_t used = 0;  // the sender's sending count this month (before the refused share)
  uint64_t limit = 0;
};

struct ReceiverResult {
  Outcome outcome = Outcome::Ok;
  uint64_t size = 0;      // the share's counted size
  uint64_t received = 0;  // the receiver's receiving count this month (before this share)
  uint64_t limit = 0;
};

struct CheckResult {
  bool allowed = false;
  bool limit = false;
};

enum class DevicePoll { Pending, Confirmed, Expired };

class Accounts {
public:
  explicit Accounts(Db& db);

  // "YYYY-MM" in UTC; the counters start over when it changes.
  static std::string current_month();

  std::optional<Account> by_id(std::string_view id);
  std::optional<Account> by_email(std::string_view email);
  std::optional<Account> by_token(std::string_view token, TokenKind kind);
  // The account of that (already normalised) e-mail address, created free when new.
  Account find_or_create(std::string_view email);
  void set_plan(std::string_view id, bool pro);
  void set_counters(std::string_view id, uint64_t used, uint64_t received);
  // Deletes the account with its tokens, counters, shares and registrations.
  void remove(std::string_view id);

  // A fresh token for the account; only its digest is kept.
  std::string issue_token(std::string_view account_id, TokenKind kind);
  void revoke_token(std::string_view token);

  // Counts a share against the sender's sending allowance. Registering the same content again in
  // the same month counts nothing more, so a repeated share is not charged twice. Conflict: the
  // hash is registered with another size (the first registration of a hash fixes its size).
  ShareResult register_share(const Account& sender, std::string_view hash, uint64_t size);
  // The counted size of a share: the size of the hash's first registration still on record.
  std::optional<uint64_t> share_size(std::string_view hash);
  bool has_shared(std::string_view account_id, std::string_view hash);
  // Registers a receiver's endpoint for a share and counts the share against its receiving
  // allowance once per month (a resumed receive registers again with a new endpoint, free).
  // A refusal for the limit is remembered so that the sender's check can say why.
  ReceiverResult register_receiver(const Account& receiver, std::string_view endpoint, std::string_view hash);
  // The sender's question whether the endpoint may download the share; `emails` lower-case.
  CheckResult check_receiver(std::string_view endpoint, std::string_view hash,
                             const std::vector<std::string>& emails);

  // Device sign-in: the device code is kept as a digest, the user code in the clear (the user
  // reads it off the screen; it is worthless without confirmation on a signed-in page).
  void create_device(std::string_view user_code, std::string_view device_code, int64_t expires);
  // Confirms a pending, unexpired device sign-in for the account; false when there is none.
  bool confirm_device(std::string_view user_code, std::string_view account_id);
  // Polls a device sign-in; on Confirmed the sign-in is used up and `account_id` is set.
  DevicePoll poll_device(std::string_view device_code, std::string& account_id);
  bool device_pending(std::string_view user_code);

private:
  void add_counts(std::string_view id, uint64_t used, uint64_t received);
  Db& db_;
  int64_t next_device_cleanup_ = 0;  // seconds; expired device sign-ins are deleted from then on
};

int64_t now_seconds();

}  // namespace kivo::service
