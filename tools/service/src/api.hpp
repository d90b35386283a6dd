#pragma once
// The service's requests and answers, apart from the HTTP transport: the JSON API below "/api",
// the admin interface below "/admin" and the browser pages. One instance serves every
// connection from the server's single thread.
#include "tools/service/src/accounts.hpp"
#include "tools/service/src/codes.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kivo::service {

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::string authorization;
  std::string cookie;
  std::string body;
  // The client's IP address as the connection shows it (forwarding headers are not trusted).
  std::string peer;
};

struct Response {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct Options {
  // Where browsers reach the service: the base of the pages named in answers ("url").
  std::string public_url;
  // Guards "/admin"; empty switches the admin interface off.
  std::string admin_token;
  // Seconds between a device's polls, and how long its code is valid.
  int device_interval = 1;
  int device_lifetime = 600;
};

class Service {
public:
  Service(Accounts& accounts, Codes& codes, Options options)
      : accounts_(accounts), codes_(codes), options_(std::move(options)) {}

  // Never throws for anything a client sends: bad input is a 400 with an "error" text.
  Response handle(const Request& request);

private:
  Response route(const Request& request);
  Response api(const Request& request, const std::string& path);
  Response admin(const Request& request, const std::string& path, const std::string& query);
  Response page(const Request& request, const std::string& path, const std::string& query);

  Accounts& accounts_;
  Codes& codes_;
  Options options_;
  // Device sign-ins started per client address: each is a database row and a disk flush.
  WindowCounter device_starts_{600, 30, 100'000};
};

// Helpers shared by the API and the pages.
std::string percent_decode(std::string_view text, bool plus_is_space);
std::string percent_encode(std::string_view text);
// "a=1&b=2" into pairs, decoded (HTML forms and URL queries).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
std::string form_value(const std::vector<std::pair<std::string, std::string>>& form, std::string_view key);
// Trims and lower-cases an address; empty when it is not plausible as one.
std::string normalize_email(std::string_view text);

}  // namespace kivo::service
