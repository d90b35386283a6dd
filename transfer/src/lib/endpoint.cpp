/*
 * Turns the relay settings into endpoint options and binds an endpoint with them. The options are
 * rebuilt on each call, and a relay list that does not parse ends the call before anything is
 * bound.
 */
#include "transfer/src/lib/endpoint.hpp"

#include <boost/asio/this_coro.hpp>

#include "net/endpoint_addr.hpp"
#include "transfer/src/lib/settings.hpp"

namespace kivo::transfer {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(space);
  return text.substr(first, last - first + 1);
}

// The loop ends only after a piece with no comma behind it, so "a," has a second, empty piece and
// an empty list has one; these go to the URL parser too instead of being skipped. The result holds
// the parser's own spelling of each URL, which makes two lists comparable.
Outcome<std::vector<std::string>> parse_relay_list(std::string_view list) {
  std::vector<std::string> urls;
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    std::string_view piece = trim(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto url = net::RelayUrl::parse(piece);
    if (!url) return std::unexpected(Error(url.error()).context("KIVO_RELAY is not a comma-separated list of URLs"));
    urls.push_back(url->as_str());
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return urls;
}

}  // namespace

Outcome<net::EndpointOptions> endpoint_options(std::vector<std::string> alpns) {
  net::EndpointOptions options;
  options.alpns = std::move(alpns);
  options.transport.stream_receive_window = 2 * 1024 * 1024;
  options.transport.send_window = 32 * 1024 * 1024;
  options.relay_urls = net::preset_relay_urls();
  if (auto list = setting("KIVO_RELAY", default_relays)) {
    auto urls = parse_relay_list(*list);
    if (!urls) return std::unexpected(urls.error());
    // The built-in token is ours to give only to our own relays: a relay named in KIVO_RELAY
    // gets a token only when KIVO_RELAY_TOKEN names one.
    auto builtin = parse_relay_list(default_relays);
    // Compares parsed lists element by element: spaces around the commas make no difference, but
    // the default relays in another order, or only one of them, count as foreign and get no
    // fallback token.
    bool ours = builtin && *builtin == *urls;
    options.relay_urls = std::move(*urls);
    auto fallback = ours ? std::optional<std::string_view>(default_relay_token) : std::nullopt;
    if (auto token = setting("KIVO_RELAY_TOKEN", fallback)) options.relay_token = *token;
  }
  options.relay_only = setting("KIVO_RELAY_ONLY").has_value();
  return options;
}

boost::asio::awaitable<Outcome<net::Endpoint>> endpoint(std::vector<std::string> alpns) {
  auto options = endpoint_options(std::move(alpns));
  // Taken before the bind so that a settings error reaches the caller with its context text
  // intact.
  if (!options) co_return std::unexpected(options.error());
  auto executor = co_await boost::asio::this_coro::executor;
  auto bound = net::Endpoint::bind(executor, std::move(*options));
  if (!bound) co_return std::unexpected(Error(bound.error()));
  co_return std::move(*bound);
}

}  // namespace kivo::transfer
