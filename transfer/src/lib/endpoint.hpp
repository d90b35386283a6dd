#pragma once
// The peer-to-peer endpoint of a share or a receive, set up the same way for both: fixed stream
// windows, the relays and their access token from the environment (by default the service's
// own relay servers), optional relay-only mode, a fresh key on every bind.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error_chain.hpp"
#include "net/endpoint.hpp"

namespace kivo::transfer {

// The service's relay servers, comma-separated.
inline constexpr std::string_view default_relays = "https://relay1.kivo.example,https://relay2.kivo.example";
// The access token those relays take from every client of this program. It is configuration,
// not a secret: every copy of the program carries it.
inline constexpr std::string_view default_relay_token =
    "5f0c2a9e3b7d4168a2e9c0f1d3b5a7c94e6f8a0b2c4d6e8f1a3b5c7d9e0f2a4b";

// The endpoint options that `endpoint` binds with, from KIVO_RELAY, KIVO_RELAY_TOKEN and
// KIVO_RELAY_ONLY as they are now:
// - KIVO_RELAY (default `default_relays`): split at ",", each piece trimmed and parsed as a URL,
//   in order; a piece that is no URL (an empty one too) fails with "KIVO_RELAY is not a
//   comma-separated list of URLs" and the parse error as its cause. Set to "", the net layer's
//   preset relays stay and KIVO_RELAY_TOKEN is not read.
// - KIVO_RELAY_TOKEN: the relays' access token; "" sends none. Unset, the built-in token goes
//   to the built-in relays only (KIVO_RELAY unset or naming exactly them); other relays get none.
// - KIVO_RELAY_ONLY: any non-empty value, "0" included, turns direct paths off.
// A plain http:// relay is accepted here but refused by the bind unless its host is loopback.
Outcome<net::EndpointOptions> endpoint_options(std::vector<std::string> alpns);

// Binds an endpoint for `alpns` (empty: it only dials) with `endpoint_options`, on the
// caller's executor. Reaching the relays is not checked here: wait for `online()`.
boost::asio::awaitable<Outcome<net::Endpoint>> endpoint(std::vector<std::string> alpns);

}  // namespace kivo::transfer
