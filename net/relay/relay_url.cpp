// Relay URL checks, kept apart from the connection code so they are tested without sockets.
#include <uriparser/Uri.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "net/relay/relay_client.hpp"

namespace kivo::net {

namespace {

// A component that the URL lacks has null pointers in its range and comes back as an empty string,
// so callers test for absence with empty().
std::string range_text(const UriTextRangeA& range) {
  if (!range.first || !range.afterLast) return {};
  return std::string(range.first, range.afterLast);
}

std::string lower(std::string text) {
  // The unsigned char parameter matters: passing tolower a negative char, as bytes above 127 can
  // be, is undefined.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string name = lower(std::string(host));
  if (name == "localhost" || name == "localhost.") return true;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(name, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

Outcome<RelayUrlParts> parse_relay_url(std::string_view url) {
  auto bad = [&](std::string_view why) { return fail(fmt::format("relay URL {} {}", url, why)); };
  UriUriA uri;
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(&uri, url.data(), url.data() + url.size(), &error_pos) != URI_SUCCESS)
    return bad("is not a URL");
  // Declared only after a successful parse, so every later return, including the error ones, frees
  // what uriparser allocated for the path segments.
  struct Free {
    UriUriA* u;
    ~Free() { uriFreeUriMembersA(u); }
  } free_members{&uri};

  RelayUrlParts out;
  std::string scheme = lower(range_text(uri.scheme));
  if (scheme == "https") out.tls = true;
  else if (scheme == "http") out.tls = false;
  else return bad("must start with https:// (or http:// for a relay on this machine)");

  out.host = range_text(uri.hostText);
  if (out.host.empty()) return bad("has no host");
  if (uri.userInfo.first) return bad("must not hold a user name or password; give the token separately");
  if (uri.query.first || uri.fragment.first) return bad("must not have a query or fragment");

  out.port = out.tls ? 443 : 80;
  std::string port = range_text(uri.portText);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops quietly at the first non-digit, hence the check on end. The range check
    // must precede the cast: 65536 fits in unsigned but would become port 0.
    if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return bad("has an invalid port");
    out.port = static_cast<uint16_t>(value);
  }

  if (!out.tls && !is_loopback_host(out.host))
    return bad("uses http:// for a host that is not on this machine; use https:// so the token is not sent in the clear");

  std::string path;
  // A path of /a/b/ arrives as the segments a, b and an empty one, and gives /a/b before
  // relay_path is appended. Only an empty last segment is dropped; one in the middle, as in /a//b,
  // is kept.
  for (auto* segment = uri.pathHead; segment; segment = segment->next) {
    std::string text = range_text(segment->text);
    if (text.empty() && !segment->next) break;  // trailing slash
    path += "/";
    path += text;
  }
  out.target = path + std::string(relay_path);
  return out;
}

}  // namespace kivo::net
