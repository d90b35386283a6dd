/*
 * Keeps accounts, tokens, monthly byte counts, shares and device sign-ins in SQLite through one
 * shared Db. Lookups by e-mail or token first find the account id and then go through by_id, which
 * joins the current month's counters. The two register calls check the allowance of the Account
 * passed in, record the share or receipt, and then raise the counters through add_counts, inside
 * one transaction. A share has to be registered before a receiver can register for it, and
 * check_receiver then reads what that registration recorded. Device sign-ins go from created to
 * confirmed to polled, and the poll that reports success deletes the row.
 */
#include "tools/service/src/accounts.hpp"

#include "tools/service/src/crypto.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

namespace kivo::service {

namespace {

// 2^63 - 1, the largest value a signed 64-bit column holds. Sums, stored values and size
// comparisons are all capped here, so a count that reaches it stays there.
constexpr uint64_t max_count = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// Sums byte counts without wrapping; counts live in SQLite's signed 64-bit integers.
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > max_count - std::min(b, max_count) ? max_count : a + b; }

// Clamps before the cast, since a value of 2^63 or more would otherwise turn negative in the
// database and be read back by loaded() as 0.
int64_t stored(uint64_t v) { return static_cast<int64_t>(std::min(v, max_count)); }
uint64_t loaded(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// These words are stored in tokens.kind and matched again by by_token, so changing one would make
// the existing tokens of that kind unusable.
const char* kind_name(TokenKind kind) { return kind == TokenKind::Api ? "api" : "web"; }

// True when adding `size` to `count` would pass the limit.
bool over(uint64_t count, uint64_t size, const std::optional<uint64_t>& limit) {
  // The size is compared with the limit first, so that the subtraction cannot wrap below zero.
  // With a limit of 100 and a count of 70, a size of 30 still fits (70 > 70 is false) and 31 does
  // not (70 > 69). Without a limit nothing is over.
  return limit && (size > *limit || count > *limit - size);
}

// IF NOT EXISTS makes this harmless to run on an existing database, but it also means that a
// column added here does not reach a table that already exists. The month in the keys of counters,
// shares and receipts is what gives each month its own rows. A NULL account in devices marks a
// sign-in nobody has confirmed yet.
constexpr const char* schema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  pro INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  digest TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS counters(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  month TEXT NOT NULL,
  used INTEGER NOT NULL DEFAULT 0,
  received INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(account, month));
CREATE TABLE IF NOT EXISTS shares(
  hash TEXT NOT NULL,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  month TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY(hash, account, month));
CREATE TABLE IF NOT EXISTS receipts(
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  hash TEXT NOT NULL,
  month TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY(account, hash, month));
CREATE TABLE IF NOT EXISTS receivers(
  endpoint TEXT NOT NULL,
  hash TEXT NOT NULL,
  account TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  over_limit INTEGER NOT NULL,
  created INTEGER NOT NULL,
  PRIMARY KEY(endpoint, hash));
CREATE TABLE IF NOT EXISTS devices(
  user_code TEXT PRIMARY KEY,
  digest TEXT NOT NULL UNIQUE,
  account TEXT REFERENCES accounts(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_by_expiry ON devices(expires);
)sql";

}  // namespace

// Wall-clock time rather than a steady clock, because these values are stored in the database and
// must still mean the same after a restart.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Nothing resets the counters: when this string changes, by_id finds no row for the new month and
// the next write creates one.
std::string Accounts::current_month() {
  std::time_t t = static_cast<std::time_t>(now_seconds());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m", &tm);
  return buf;
}

Accounts::Accounts(Db& db) : db_(db) { db_.exec(schema); }

std::optional<Account> Accounts::by_id(std::string_view id) {
  // The month belongs in the join condition, not in WHERE: an account without counters this month
  // must still be found, with NULL counts, instead of vanishing from the result.
  auto st = db_.prepare(
      "SELECT a.id, a.email, a.pro, c.used, c.received FROM accounts a "
      "LEFT JOIN counters c ON c.account = a.id AND c.month = ?2 WHERE a.id = ?1");
  st.bind(1, id).bind(2, current_month());
  if (!st.step()) return std::nullopt;
  return Account{st.text(0), st.text(1), st.integer(2) != 0, loaded(st.integer(3)), loaded(st.integer(4))};
}

// The comparison is exact, so the caller has to pass the address in the same normalised form in
// which it was stored.
std::optional<Account> Accounts::by_email(std::string_view email) {
  auto st = db_.prepare("SELECT id FROM accounts WHERE email = ?1");
  st.bind(1, email);
  if (!st.step()) return std::nullopt;
  return by_id(st.text(0));
}

// The token is hashed and looked up by digest together with its kind, so a web session token does
// not work for the API, nor the other way round.
std::optional<Account> Accounts::by_token(std::string_view token, TokenKind kind) {
  if (token.empty()) return std::nullopt;
  auto st = db_.prepare("SELECT account FROM tokens WHERE digest = ?1 AND kind = ?2");
  st.bind(1, sha256_hex(token)).bind(2, kind_name(kind));
  if (!st.step()) return std::nullopt;
  return by_id(st.text(0));
}

Account Accounts::find_or_create(std::string_view email) {
  if (auto a = by_email(email)) return *a;
  std::string id = "acct_" + random_token().substr(0, 20);
  db_.prepare("INSERT INTO accounts(id, email, pro, created) VALUES(?1, ?2, 0, ?3)")
      .bind(1, id)
      .bind(2, email)
      .bind(3, now_seconds())
      .run();
  // Built without reading the row back: a new account is free and has no counters row, which by_id
  // would report in the same way.
  return Account{id, std::string(email), false, 0, 0};
}

void Accounts::set_plan(std::string_view id, bool pro) {
  db_.prepare("UPDATE accounts SET pro = ?2 WHERE id = ?1").bind(1, id).bind(2, int64_t{pro}).run();
}

// Overwrites both counts of the current month; add_counts is the one that adds.
void Accounts::set_counters(std::string_view id, uint64_t used, uint64_t received) {
  db_.prepare(
         "INSERT INTO counters(account, month, used, received) VALUES(?1, ?2, ?3, ?4) "
         "ON CONFLICT(account, month) DO UPDATE SET used = ?3, received = ?4")
      .bind(1, id)
      .bind(2, current_month())
      .bind(3, stored(used))
      .bind(4, stored(received))
      .run();
}

// Reads the counts and writes them back in two statements, so it depends on the transaction its
// callers hold. It reads fresh values instead of trusting the caller's Account, and does nothing
// for an unknown id.
void Accounts::add_counts(std::string_view id, uint64_t used, uint64_t received) {
  auto a = by_id(id);
  if (!a) return;
  set_counters(id, add_saturating(a->used, used), add_saturating(a->received, received));
}

void Accounts::remove(std::string_view id) {
  // The dependent rows go through ON DELETE CASCADE, which SQLite applies only while foreign_keys
  // is on for the connection. Since shares go too, share_size of a hash may afterwards come from
  // another account's row or find none.
  db_.prepare("DELETE FROM accounts WHERE id = ?1").bind(1, id).run();
}

// The return value is the one chance to get the token, because the table holds just its digest.
// Earlier tokens of the account stay valid.
std::string Accounts::issue_token(std::string_view account_id, TokenKind kind) {
  std::string token = random_token();
  db_.prepare("INSERT INTO tokens(digest, account, kind, created) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, sha256_hex(token))
      .bind(2, account_id)
      .bind(3, kind_name(kind))
      .bind(4, now_seconds())
      .run();
  return token;
}

void Accounts::revoke_token(std::string_view token) {
  db_.prepare("DELETE FROM tokens WHERE digest = ?1").bind(1, sha256_hex(token)).run();
}

ShareResult Accounts::register_share(const Account& sender, std::string_view hash, uint64_t size) {
  Db::Transaction tx(db_);
  // The size of content is a fact of its hash: the first registration sets it, and one that
  // names another size is refused instead of changing what other accounts' shares count.
  if (auto counted = share_size(hash); counted && *counted != std::min(size, max_count))
    return {Outcome::Conflict, 0, 0};
  const std::string month = current_month();
  uint64_t before = 0;
  {
    auto st = db_.prepare("SELECT size FROM shares WHERE hash = ?1 AND account = ?2 AND month = ?3");
    st.bind(1, hash).bind(2, sender.id).bind(3, month);
    if (st.step()) before = loaded(st.integer(0));
  }
  // Charges only what this account has not yet counted for the hash this month. A first share of
  // 5000 bytes gives 5000 - 0 = 5000; the same share again gives 0; next month there is no row
  // yet, so it costs 5000 again.
  const uint64_t extra = size > before ? size - before : 0;
  if (over(sender.used, extra, sender.limit())) return {Outcome::OverLimit, sender.used, *sender.limit()};
  db_.prepare(
         "INSERT INTO shares(hash, account, month, size) VALUES(?1, ?2, ?3, ?4) "
         "ON CONFLICT(hash, account, month) DO UPDATE SET size = max(size, ?4)")
      .bind(1, hash)
      .bind(2, sender.id)
      .bind(3, month)
      .bind(4, stored(size))
      .run();
  if (extra > 0) add_counts(sender.id, extra, 0);
  tx.commit();
  return {Outcome::Ok, 0, 0};
}

std::optional<uint64_t> Accounts::share_size(std::string_view hash) {
  // There is no month filter, so a share from an earlier month still counts as registered. The
  // lowest rowid picks the oldest row left.
  auto st = db_.prepare("SELECT size FROM shares WHERE hash = ?1 ORDER BY rowid LIMIT 1");
  st.bind(1, hash);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return loaded(st.integer(0));
}

bool Accounts::has_shared(std::string_view account_id, std::string_view hash) {
  auto st = db_.prepare("SELECT 1 FROM shares WHERE hash = ?1 AND account = ?2 LIMIT 1");
  st.bind(1, hash).bind(2, account_id);
  return st.step();
}

ReceiverResult Accounts::register_receiver(const Account& receiver, std::string_view endpoint,
                                           std::string_view hash) {
  Db::Transaction tx(db_);
  auto size = share_size(hash);
  if (!size) return {Outcome::NotFound};
  const std::string month = current_month();
  bool counted = false;
  {
    auto st = db_.prepare("SELECT 1 FROM receipts WHERE account = ?1 AND hash = ?2 AND month = ?3");
    st.bind(1, receiver.id).bind(2, hash).bind(3, month);
    counted = st.step();
  }
  // A share already counted this month is never refused, even with the allowance used up, so an
  // interrupted receive can go on with a new endpoint.
  const bool refused = !counted && over(receiver.received, *size, receiver.limit());
  // An endpoint id belongs to one receiver; a second account cannot take over another's entry.
  db_.prepare(
         "INSERT INTO receivers(endpoint, hash, account, over_limit, created) VALUES(?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT(endpoint, hash) DO UPDATE SET over_limit = ?4 WHERE account = ?3")
      .bind(1, endpoint)
      .bind(2, hash)
      .bind(3, receiver.id)
      .bind(4, int64_t{refused})
      .bind(5, now_seconds())
      .run();
  // The upsert changes no row only when its WHERE fails, which means the entry belongs to another
  // account. This must be read before another statement changes the count.
  if (db_.changes() == 0) return {Outcome::Conflict};
  if (refused) {
    // A refusal is committed too, because check_receiver needs the stored over_limit flag. A later
    // registration of the same endpoint overwrites it, for instance once the account is Pro.
    tx.commit();
    return {Outcome::OverLimit, *size, receiver.received, *receiver.limit()};
  }
  if (!counted) {
    db_.prepare("INSERT INTO receipts(account, hash, month, size) VALUES(?1, ?2, ?3, ?4)")
        .bind(1, receiver.id)
        .bind(2, hash)
        .bind(3, month)
        .bind(4, stored(*size))
        .run();
    add_counts(receiver.id, 0, *size);
  }
  tx.commit();
  return {Outcome::Ok, *size};
}

CheckResult Accounts::check_receiver(std::string_view endpoint, std::string_view hash,
                                     const std::vector<std::string>& emails) {
  auto st = db_.prepare(
      "SELECT a.email, r.over_limit FROM receivers r JOIN accounts a ON a.id = r.account "
      "WHERE r.endpoint = ?1 AND r.hash = ?2");
  st.bind(1, endpoint).bind(2, hash);
  if (!st.step()) return {false, false};
  const std::string email = st.text(0);
  // An empty list admits any address. This test comes before the limit flag, so a receiver who is
  // not on the list is reported as plainly not allowed, without mention of the allowance.
  if (!emails.empty() && std::find(emails.begin(), emails.end(), email) == emails.end()) return {false, false};
  if (st.integer(1) != 0) return {false, true};
  return {true, false};
}

void Accounts::create_device(std::string_view user_code, std::string_view device_code, int64_t expires) {
  // Expired sign-ins go at most once a minute (and through the expiry index), not on every
  // request: every other query already ignores them.
  if (const int64_t now = now_seconds(); now >= next_device_cleanup_) {
    // The <= mirrors the "expires > now" of the other queries: a sign-in is dead in the very
    // second it expires.
    db_.prepare("DELETE FROM devices WHERE expires <= ?1").bind(1, now).run();
    next_device_cleanup_ = now + 60;
  }
  db_.prepare("INSERT INTO devices(user_code, digest, account, expires) VALUES(?1, ?2, NULL, ?3)")
      .bind(1, user_code)
      .bind(2, sha256_hex(device_code))
      .bind(3, expires)
      .run();
}

bool Accounts::device_pending(std::string_view user_code) {
  auto st = db_.prepare("SELECT 1 FROM devices WHERE user_code = ?1 AND account IS NULL AND expires > ?2");
  st.bind(1, user_code).bind(2, now_seconds());
  return st.step();
}

// One UPDATE both tests and claims the sign-in, so of two confirmations the second matches no row
// and returns false, and cannot move the sign-in to another account.
bool Accounts::confirm_device(std::string_view user_code, std::string_view account_id) {
  db_.prepare("UPDATE devices SET account = ?2 WHERE user_code = ?1 AND account IS NULL AND expires > ?3")
      .bind(1, user_code)
      .bind(2, account_id)
      .bind(3, now_seconds())
      .run();
  return db_.changes() > 0;
}

DevicePoll Accounts::poll_device(std::string_view device_code, std::string& account_id) {
  const std::string digest = sha256_hex(device_code);
  auto st = db_.prepare("SELECT account, expires FROM devices WHERE digest = ?1");
  st.bind(1, digest);
  if (!st.step()) return DevicePoll::Expired;
  // Expiry is tested before confirmation, so a sign-in that was confirmed but not collected in
  // time is reported as Expired as well.
  if (st.integer(1) <= now_seconds()) {
    db_.prepare("DELETE FROM devices WHERE digest = ?1").bind(1, digest).run();
    return DevicePoll::Expired;
  }
  if (st.is_null(0)) return DevicePoll::Pending;
  account_id = st.text(0);
  // Deleting the row makes the device code single-use: another poll with it finds nothing and gets
  // Expired.
  db_.prepare("DELETE FROM devices WHERE digest = ?1").bind(1, digest).run();
  return DevicePoll::Confirmed;
}

}  // namespace kivo::service
