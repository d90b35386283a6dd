/*
 * Sends one HTTP request to the account service with libcurl and turns the outcome into an
 * `Answer` or an error. `call` moves the request to the blocking pool, where `call_blocking` first
 * has `checked_site` approve the base URL, then performs the transfer while `collect` gathers the
 * body. Any status counts as an answer, even with its body lost; an error means that there was no
 * status or that the request could not be set up. The text helpers at the end turn an `Answer`
 * into a message. Apart from curl's one-time global setup, no state is kept between requests.
 */
#include "transfer/src/account/client.hpp"

#include "transfer/src/lib/settings.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <fmt/format.h>
#include "base/log/log.hpp"

#include <memory>

namespace kivo::transfer::account {

namespace {

log::Target kLog{"kivo::transfer::account"};

constexpr std::string_view default_site = "https://kivo.example";
// A long because `curl_easy_setopt` is variadic and reads this option as one; an int would be
// passed with the wrong size on 64-bit Linux.
constexpr long time_limit_ms = 20'000;
// Answers of this API are small JSON objects; a larger body is not read, and counts as null.
constexpr size_t body_limit = 1 << 20;

struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets
};

std::optional<UrlParts> split_url(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts{std::string(url.substr(0, sep)), {}};
  std::string_view rest = url.substr(sep + 3);
  // With no "/", "?" or "#" the search gives npos, and `substr` then keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return std::nullopt;  // no user info
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    // Brackets enclose an IPv6 address, whose own colons would otherwise be taken for the start of
    // a port.
    if (close == std::string_view::npos) return std::nullopt;
    parts.host = std::string(rest.substr(1, close - 1));
  } else {
    parts.host = std::string(rest.substr(0, rest.find(':')));
  }
  if (parts.host.empty()) return std::nullopt;
  return parts;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// The base URL, or why it cannot be used.
Outcome<std::string> checked_site() {
  // Read once, so the string that was checked is the very one returned and used for the request.
  const std::string url = site();
  auto parts = split_url(url);
  // `ok` is false whenever `parts` is none, and each test below looks at `ok` first, which keeps
  // `parts->` from being reached without a value.
  bool ok = parts && !url.empty();
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) ok = false;
  if (ok && parts->scheme == "https") return url;
  if (ok && parts->scheme == "http" && is_loopback(parts->host)) return url;
  if (ok && parts->scheme == "http")
    return fail(fmt::format("KIVO_SERVICE {} uses plain http:// for a host that isn't this computer; use https://",
                            url));
  return fail(fmt::format("KIVO_SERVICE {} isn't a service address; use https://host[:port]", url));
}

// The write callback of curl, called once for each piece of the body. Returning another number
// than it was given makes curl abort with a write error; `call_blocking` then keeps the status and
// leaves the body null. A body of exactly 1,048,576 bytes still fits.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() + n > body_limit) return 0;  // stops the transfer; the answer counts as null
  body->append(data, n);
  return n;
}

// The two deleters free the curl objects on every return path of `call_blocking`.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string site() {
  // `value_or` covers a setting that yields none in spite of the default.
  std::string url = setting("KIVO_SERVICE", default_site).value_or(std::string(default_site));
  while (url.ends_with('/')) url.pop_back();
  return url;
}

std::string host() {
  auto parts = split_url(site());
  // An address that cannot be split is returned whole, so that a message still has something to
  // name.
  return parts ? parts->host : site();
}

std::string user_agent() { return "KivoTransfer/1.0.1 (linux)"; }

asio::awaitable<Outcome<Answer>> call(std::string path, std::optional<std::string> token, std::optional<Json> body) {
  // The closure owns all three values because `call_blocking` takes a view and references, which
  // must stay valid on the pool thread even when the awaiting task has been aborted.
  auto request = [path = std::move(path), token = std::move(token), body = std::move(body)] {
    auto answer = call_blocking(path, token, body);
    // The TLS library keeps per-thread state that it frees only when a thread ends in good
    // time; a pool thread may still be ending while the process exits. Free it now.
    OPENSSL_thread_stop();
    return answer;
  };
  co_return co_await spawn_blocking(std::move(request));
}

Outcome<Answer> call_blocking(std::string_view path, const std::optional<std::string>& token,
                              const std::optional<Json>& body) {
  // Comes before anything else, so a refused address never gets as far as a request carrying the
  // token.
  auto base = checked_site();
  if (!base) return std::unexpected(base.error());
  // The static makes the first request run the global setup exactly once, even when several pool
  // threads arrive together, and before any handle is created. Its result is remembered, so a
  // failure is reported again by later requests.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(fmt::format("cannot set up the HTTP client: {}", curl_easy_strerror(global)));

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("cannot set up the HTTP client");
  const std::string url = *base + std::string(path);
  // An empty JSON object is still a body: it is sent as a POST of "{}". Only none makes the
  // request a GET.
  const std::string payload = body ? body->dump() : std::string();
  std::string received;
  char error_text[CURL_ERROR_SIZE] = {};

  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, "Accept: application/json");
  if (body) raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  // No "Expect: 100-continue" round trip for larger bodies: the answer comes in one go.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  // `curl_slist_append` copies the text, so the temporary string may end with this statement.
  if (token) raw_headers = curl_slist_append(raw_headers, ("Authorization: Bearer " + *token).c_str());
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl copies string options such as this one and the URL, but not the header list or the
  // payload, which have to live until the transfer is over.
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // Covers the whole transfer, from the name lookup to the last byte of the body. Redirects are
  // not followed, as curl does so only on request: a 302 comes back as an answer with that status.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, time_limit_ms);
  // Keeps curl from using signals for its timeouts, which is needed when transfers run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  // Certificates are checked against the system's trust roots (curl's defaults, never off).
  if (body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    // The size is given so that curl does not have to measure the text itself.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The status decides, not `rc`: a transfer that broke off after the answer head has a status and
  // goes on below as an answer.
  if (status == 0) {
    // No answer head: the request never got through.
    std::string cause = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    log::debug(kLog, "service request {} failed: {}", path, cause);
    return std::unexpected(
        Error::msg(std::move(cause)).context(fmt::format("can't reach {}; check the internet connection", host())));
  }
  Answer answer;
  answer.status = static_cast<uint16_t>(status);
  // A body cut short by the time limit or a network break is no answer at all: null.
  if (rc == CURLE_OK) answer.body = Json::parse(received, nullptr, false);
  if (answer.body.is_discarded()) answer.body = nullptr;
  log::debug(kLog, "service request {} answered {}", path, status);
  return answer;
}

// The leading ": " is part of the result, so `server_answered` can append it without asking
// whether there is a text. A null body gives "".
std::string detail(const Json& answer) {
  if (answer.is_object()) {
    auto it = answer.find("error");
    if (it != answer.end() && it->is_string()) return ": " + it->get<std::string>();
  }
  return {};
}

std::string status_text(uint16_t status) {
  // Stays null for a code not listed below, which selects the second format: 299 gives "299
  // <unknown status code>".
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  return reason ? fmt::format("{} {}", status, reason) : fmt::format("{} <unknown status code>", status);
}

std::string server_answered(const Answer& answer) {
  // An answer of 409 with {"error": "busy"} reads "the server answered 409 Conflict: busy";
  // without that member the text ends after "Conflict".
  return fmt::format("the server answered {}{}", status_text(answer.status), detail(answer.body));
}

}  // namespace kivo::transfer::account
