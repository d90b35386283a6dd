/*
 * Answers the service's HTTP requests: handle() turns exceptions into a 500, and route() picks the
 * JSON API, the admin interface or the pages by path prefix. Handlers check the body with small
 * helpers, call the account store or the e-mail code store, and map the outcome to a status code.
 * In api() the order matters: first the requests that need no sign-in, then the check of path and
 * method, then the token, and last the requests that need a JSON body. Addresses pass through
 * normalize_email before they reach either store, so one mailbox has one spelling.
 */
#include "tools/service/src/api.hpp"

#include "tools/service/src/crypto.hpp"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace kivo::service {

using nlohmann::json;

namespace {

// The account store keeps counts in signed 64-bit columns, so a larger number is refused here
// instead of being capped there.
constexpr uint64_t max_size = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr size_t max_emails = 1000;

// dump() throws on a string that is not valid UTF-8; handle() catches that and answers 500.
Response json_answer(unsigned status, const json& body) {
  Response r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Response empty_answer(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

// The doubled braces make nlohmann::json build an object from one key and value pair; a single
// pair of braces would give an array of two strings.
Response error_answer(unsigned status, std::string_view text) { return json_answer(status, {{"error", text}}); }

// The body as a JSON object, or none (an answer to send back is in `bad`).
std::optional<json> object_body(const Request& request, Response& bad) {
  // With exceptions turned off, a syntax error comes back as a discarded value, so bad input ends
  // in a 400 here and not in the 500 of handle().
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    bad = error_answer(400, "the body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> text_member(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> count_member(const json& body, const char* key) {
  auto it = body.find(key);
  // The parser marks only non-negative integers as unsigned. So -1, 1.0, "5" and integers too
  // large for 64 bits all count as missing, and no value is silently converted.
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// Capitals are refused, not converted: hashes are compared as text in the database, where another
// spelling would be another share.
bool is_hash(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Endpoint ids are public keys in a text form: short, printable, no spaces.
bool is_endpoint(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

// Returns the token of an Authorization header, or an empty string when the header is missing, too
// short or of another scheme. Callers have to treat the empty string as no token; by_token does so
// itself.
std::string bearer(const Request& request) {
  std::string_view v = request.authorization;
  if (v.size() < 7) return {};
  // Seven characters cover the scheme and the space after it, so "BEARER abc" is accepted and
  // "Bearerabc" is not.
  std::string scheme(v.substr(0, 7));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "bearer ") return {};
  v.remove_prefix(7);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return std::string(v);
}

json account_json(const Account& a) {
  json j = {{"id", a.id}, {"email", a.email}, {"pro", a.pro}, {"used", a.used}, {"received", a.received}};
  // A free account gets "limit" and a Pro account gets "billing" instead, so a client must be
  // ready for "limit" to be absent.
  if (auto limit = a.limit()) j["limit"] = *limit;
  else j["billing"] = "Kivo Transfer Pro";
  return j;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes %XX and leaves malformed escapes as they stand, so it cannot fail. "%4a" becomes 4 * 16
// + 10 = 74, the letter J, while "%zz" and a trailing "%4" are copied through. The result may hold
// any byte, including zero or invalid UTF-8, so callers must check it.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // Only a literal plus sign becomes a space. One written as %2B was added by the branch above
    // and stays a plus.
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes have to be unsigned: a negative char would be an invalid argument for isalnum and
  // would give a negative index into digits. A space comes out as %20 and the byte 0xE9 as %E9.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Splits at & and = before decoding, so an encoded %26 or %3D inside a value does not act as a
// separator. "a=1&&b" gives a with "1" and b with an empty value, and "a=b=c" gives a with "b=c".
// Repeated keys are all kept, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = percent_decode(item.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true);
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// The first of several equal keys wins. A missing key and an empty value look the same to the
// caller.
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

namespace {

// True for well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF) without
// C1 control characters. Addresses are logged, put into JSON and shown on pages, and each of those
// needs text that is exactly this.
bool is_clean_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t length = 0;
    uint32_t cp = 0;
    // The lead byte gives the length and the first bits of the code point. A continuation byte in
    // this place, such as 0x80, matches none of the patterns and is refused.
    if ((c & 0xe0) == 0xc0) length = 2, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) length = 3, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) length = 4, cp = c & 0x07;
    else return false;
    // Must come before the loop, which would otherwise read past the end of a sequence that is cut
    // off.
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3f);
    }
    // The smallest code point that needs each length, indexed by length. C3 A9 gives 3 * 64 + 41 =
    // 0xE9, which is at least 0x80 and passes; C0 80 gives 0 and is refused as overlong.
    static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    if (cp >= 0x80 && cp <= 0x9f) return false;  // C1 controls
    i += length;
  }
  return true;
}

}  // namespace

// Trims and lower-cases an address and returns it, or an empty string when it is not acceptable.
// The result is the key under which accounts and pending codes are found, so a change in these
// rules can cut people off from existing accounts. The check is on form alone; whether the mailbox
// exists shows only when a code sent to it is used.
std::string normalize_email(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (text.empty() || text.size() > 254) return {};
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == '"' || c == '\\') return {};
  if (!is_clean_utf8(text)) return {};
  size_t at = text.find('@');
  if (at == 0 || at == std::string_view::npos) return {};
  std::string_view domain = text.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return {};
  // The search starts at 1 so that the domain cannot begin with its only dot. "b.c" has the dot at
  // 1 with a character after it and passes; ".b" finds no dot, and "b." has nothing after it, so
  // both are refused.
  size_t dot = domain.find('.', 1);
  if (domain.empty() || dot == std::string_view::npos || dot + 1 >= domain.size()) return {};
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Response Service::handle(const Request& request) {
  try {
    return route(request);
  } catch (const std::exception& e) {
    // Logs the path without the query string, which can carry addresses and sign-in codes. The
    // client learns only that there was an internal error.
    spdlog::error("{} {}: {}", request.method, request.target.substr(0, request.target.find('?')), e.what());
    return error_answer(500, "internal error");
  }
}

Response Service::route(const Request& request) {
  const size_t q = request.target.find('?');
  const std::string path = request.target.substr(0, q);
  // The test for npos is needed: npos + 1 wraps to 0, and the whole target would be taken as the
  // query.
  const std::string query = q == std::string::npos ? std::string() : request.target.substr(q + 1);
  if (path.starts_with("/api/")) return api(request, path);
  if (path.starts_with("/admin/")) return admin(request, path, query);
  return page(request, path, query);
}

// Requests handled before the table of known paths work without a token. With the wrong method
// they fall through to that table, which does not list them, and get a 404 instead of a 405.
Response Service::api(const Request& request, const std::string& path) {
  const bool post = request.method == "POST";
  const bool get = request.method == "GET";
  // Filled by object_body when it returns nothing; each caller then sends it back unchanged.
  Response bad;

  // Requests that need no sign-in.
  if (path == "/api/device" && post) {
    if (!device_starts_.take(client_key(request.peer), now_seconds()))
      return error_answer(429, "too many sign-ins were started; try again later");
    std::string user_code = random_user_code();
    while (accounts_.device_pending(user_code)) user_code = random_user_code();
    std::string device_code = random_token();
    // The store takes an absolute time in seconds, while the answer below tells the client the
    // remaining lifetime.
    accounts_.create_device(user_code, device_code, now_seconds() + options_.device_lifetime);
    return json_answer(200, {{"user_code", user_code},
                             {"url", options_.public_url + "/device?code=" + percent_encode(user_code)},
                             {"device_code", device_code},
                             {"interval", options_.device_interval},
                             {"expires_in", options_.device_lifetime}});
  }
  if (path == "/api/device/token" && post) {
    auto body = object_body(request, bad);
    if (!body) return bad;
    auto device_code = text_member(*body, "device_code");
    if (!device_code) return error_answer(400, "device_code is missing");
    std::string account_id;
    // A confirmed poll uses the sign-in up, so the token in the answer below is handed out once. A
    // client that loses that answer has to start a new sign-in.
    switch (accounts_.poll_device(*device_code, account_id)) {
      case DevicePoll::Pending: return error_answer(428, "waiting for the code to be confirmed");
      case DevicePoll::Expired: return error_answer(410, "the sign-in code expired");
      case DevicePoll::Confirmed: break;
    }
    auto account = accounts_.by_id(account_id);
    if (!account) return error_answer(410, "the sign-in code expired");
    return json_answer(200, {{"token", accounts_.issue_token(account->id, TokenKind::Api)}, {"email", account->email}});
  }
  if (path == "/api/login/email" && post) {
    auto body = object_body(request, bad);
    if (!body) return bad;
    std::string email = normalize_email(text_member(*body, "email").value_or(""));
    if (email.empty()) return error_answer(400, "that isn't an email address");
    // The account table is not consulted here, so the answer does not tell whether the address has
    // an account. One is created only after the code has been redeemed.
    switch (codes_.issue(email, client_key(request.peer))) {
      case CodeRequest::Sent: return empty_answer(204);
      case CodeRequest::TooMany: return error_answer(429, "too many codes were asked for; try again later");
      case CodeRequest::Busy: return error_answer(503, "cannot send codes right now; try again later");
    }
  }
  if (path == "/api/login/code" && post) {
    auto body = object_body(request, bad);
    if (!body) return bad;
    std::string email = normalize_email(text_member(*body, "email").value_or(""));
    auto code = text_member(*body, "code");
    if (email.empty()) return error_answer(400, "that isn't an email address");
    // A missing code gets the same message as a wrong one, and does not reach redeem().
    if (!code) return error_answer(400, "wrong or expired code; ask for a new one");
    switch (codes_.redeem(email, *code, client_key(request.peer))) {
      case CodeCheck::Right: break;
      case CodeCheck::Wrong: return error_answer(400, "wrong or expired code; ask for a new one");
      case CodeCheck::TooMany: return error_answer(429, "too many wrong codes; try again later");
    }
    // Runs only after the code proved right, so a new account always belongs to an address whose
    // owner received the code.
    Account account = accounts_.find_or_create(email);
    return json_answer(200, {{"token", accounts_.issue_token(account.id, TokenKind::Api)}, {"email", account.email}});
  }
  if (path.starts_with("/api/shares/") && get) {
    // 12 is the length of "/api/shares/". Anything after the hash, such as another slash, makes
    // is_hash fail.
    std::string hash = path.substr(12);
    if (!is_hash(hash)) return error_answer(400, "the hash must be 64 lowercase hexadecimal characters");
    auto size = accounts_.share_size(hash);
    if (!size) return error_answer(404, "share not counted");
    return json_answer(200, {{"size", *size}});
  }

  // Everything else needs a sign-in.
  static const std::vector<std::pair<std::string, std::string>> known = {
      {"/api/account", "GET"},     {"/api/account/delete", "POST"}, {"/api/logout", "POST"},
      {"/api/shares", "POST"},     {"/api/receivers", "POST"},      {"/api/receivers/check", "POST"}};
  // Path and method are checked before the token, so an unknown path is a 404 and a wrong method a
  // 405 even for a client that is not signed in.
  auto it = std::find_if(known.begin(), known.end(), [&](const auto& k) { return k.first == path; });
  if (it == known.end()) return error_answer(404, "no such endpoint");
  if (it->second != request.method) return error_answer(405, "method not allowed");

  const std::string token = bearer(request);
  auto account = accounts_.by_token(token, TokenKind::Api);
  if (!account) return error_answer(401, "not signed in");

  if (path == "/api/account") return json_answer(200, account_json(*account));
  if (path == "/api/account/delete") {
    accounts_.remove(account->id);
    return empty_answer(204);
  }
  if (path == "/api/logout") {
    accounts_.revoke_token(token);
    return empty_answer(204);
  }

  // The remaining requests all take a JSON object, and those above must stay above: they are sent
  // without needing a body.
  auto body = object_body(request, bad);
  if (!body) return bad;
  if (path == "/api/shares") {
    auto hash = text_member(*body, "hash");
    auto size = count_member(*body, "size");
    if (!hash || !is_hash(*hash)) return error_answer(400, "the hash must be 64 lowercase hexadecimal characters");
    if (!size || *size > max_size) return error_answer(400, "the size must be a byte count");
    auto r = accounts_.register_share(*account, *hash, *size);
    if (r.outcome == Outcome::OverLimit)
      return json_answer(402, {{"error", "this month's sending allowance is used"}, {"used", r.used}, {"limit", r.limit}});
    if (r.outcome == Outcome::Conflict) return error_answer(409, "this content is registered with another size");
    // json::object() is needed to send {}; an empty pair of braces would make a null value.
    return json_answer(200, json::object());
  }
  if (path == "/api/receivers") {
    auto endpoint = text_member(*body, "endpoint");
    auto hash = text_member(*body, "hash");
    if (!endpoint || !is_endpoint(*endpoint)) return error_answer(400, "the endpoint must be an endpoint id");
    if (!hash || !is_hash(*hash)) return error_answer(400, "the hash must be 64 lowercase hexadecimal characters");
    // The sender has to register the share first; until then the receiver gets the 404 below. The
    // 402 carries the share's size next to the count and limit, so the client can show why it did
    // not fit.
    auto r = accounts_.register_receiver(*account, *endpoint, *hash);
    switch (r.outcome) {
      case Outcome::Ok: return empty_answer(204);
      case Outcome::NotFound: return error_answer(404, "share not counted");
      case Outcome::Conflict: return error_answer(409, "that endpoint is registered by another account");
      case Outcome::OverLimit:
        return json_answer(402, {{"error", "this month's receiving allowance is used"},
                                 {"size", r.size},
                                 {"used", r.received},
                                 {"limit", r.limit}});
    }
  }
  if (path == "/api/receivers/check") {
    auto endpoint = text_member(*body, "endpoint");
    auto hash = text_member(*body, "hash");
    if (!endpoint || !is_endpoint(*endpoint)) return error_answer(400, "the endpoint must be an endpoint id");
    if (!hash || !is_hash(*hash)) return error_answer(400, "the hash must be 64 lowercase hexadecimal characters");
    std::vector<std::string> emails;
    // A missing or null list, like an empty one, leaves emails empty, and check_receiver then
    // accepts any receiver's address. One bad entry refuses the whole request, so a typing error
    // is reported and not quietly dropped from the list.
    if (auto e = body->find("emails"); e != body->end() && !e->is_null()) {
      if (!e->is_array() || e->size() > max_emails) return error_answer(400, "emails must be a list of addresses");
      for (const auto& item : *e) {
        std::string email = item.is_string() ? normalize_email(item.get<std::string>()) : std::string();
        if (email.empty()) return error_answer(400, "emails must be a list of addresses");
        emails.push_back(std::move(email));
      }
    }
    // Only the account that registered a share may ask who may download it.
    if (!accounts_.has_shared(account->id, *hash)) return error_answer(404, "share not registered by this account");
    auto r = accounts_.check_receiver(*endpoint, *hash, emails);
    // "limit" is true only when the receiver is registered and acceptable but its allowance is
    // used up; both values false covers an unknown endpoint or an address not on the list.
    return json_answer(200, {{"allowed", r.allowed}, {"limit", r.limit}});
  }
  return error_answer(404, "no such endpoint");
}

Response Service::admin(const Request& request, const std::string& path, const std::string& query) {
  // Has to come before the comparison: with no admin token set, a request without a bearer token
  // would be comparing one empty string with another.
  if (options_.admin_token.empty()) return error_answer(404, "the admin interface is off");
  if (!equal_secret(bearer(request), options_.admin_token)) return error_answer(401, "wrong admin token");
  Response bad;
  if (path == "/admin/codes" && request.method == "GET") {
    std::string email = normalize_email(form_value(parse_form(query), "email"));
    if (email.empty()) return error_answer(400, "that isn't an email address");
    auto code = codes_.pending(email);
    if (!code) return error_answer(404, "no pending code for that address");
    return json_answer(200, {{"code", *code}});
  }
  if (path == "/admin/device/confirm" && request.method == "POST") {
    auto body = object_body(request, bad);
    if (!body) return bad;
    auto user_code = text_member(*body, "user_code");
    std::string email = normalize_email(text_member(*body, "email").value_or(""));
    if (!user_code) return error_answer(400, "user_code is missing");
    if (email.empty()) return error_answer(400, "that isn't an email address");
    // Checked before find_or_create so that a mistyped code does not leave a new account behind.
    // The sign-in can still expire or be confirmed in between, which is why the result of
    // confirm_device is tested too.
    if (!accounts_.device_pending(*user_code)) return error_answer(404, "no pending sign-in with that code");
    Account account = accounts_.find_or_create(email);
    if (!accounts_.confirm_device(*user_code, account.id)) return error_answer(404, "no pending sign-in with that code");
    return json_answer(200, {{"email", account.email}});
  }
  if (path == "/admin/accounts" && request.method == "POST") {
    auto body = object_body(request, bad);
    if (!body) return bad;
    std::string email = normalize_email(text_member(*body, "email").value_or(""));
    if (email.empty()) return error_answer(400, "that isn't an email address");
    auto pro = body->find("pro");
    if (pro != body->end() && !pro->is_boolean()) return error_answer(400, "pro must be true or false");
    // All members are checked before the first write, so a refused request changes nothing.
    for (const char* key : {"used", "received"}) {
      auto v = body->find(key);
      if (v != body->end() && (!v->is_number_unsigned() || v->get<uint64_t>() > max_size))
        return error_answer(400, std::string(key) + " must be a byte count");
    }
    // Creates the account or updates an existing one. Members that are absent keep their value:
    // with only "used" given, "received" is written back as it was read here. The counts replace
    // the current month's values and are not added to them.
    Account account = accounts_.find_or_create(email);
    if (pro != body->end()) accounts_.set_plan(account.id, pro->get<bool>());
    if (body->contains("used") || body->contains("received"))
      accounts_.set_counters(account.id, count_member(*body, "used").value_or(account.used),
                             count_member(*body, "received").value_or(account.received));
    // Each call issues another API token, also for an account that already had one, and the
    // earlier tokens go on working.
    return json_answer(200, {{"token", accounts_.issue_token(account.id, TokenKind::Api)}, {"id", account.id}});
  }
  return error_answer(404, "no such endpoint");
}

}  // namespace kivo::service
