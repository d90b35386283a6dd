#pragma once
// Proof that a relay client holds the secret key of the endpoint id it claims: an Ed25519
// signature over relay_bound_auth_message(nonce, id, binding) (frames.hpp), or over
// relay_auth_message(nonce, id) from clients that predate the channel binding. The relay client takes a signing
// callback so the endpoint may keep its key wherever it likes; `relay_signer_from_secret` is
// the plain form for keys held in memory.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "net/relay/frames.hpp"

namespace kivo::net {

// Signs `message` with the endpoint's Ed25519 secret key. Called on the relay client's executor
// once per connection; must not block for long.
using RelaySigner = std::function<RelaySignature(std::span<const uint8_t> message)>;

using RelaySecretKey = std::array<uint8_t, 32>;

// The public key (endpoint id) of a raw 32-byte Ed25519 secret key (RFC 8032 seed).
RelayPeerId relay_public_key(const RelaySecretKey& secret);

// A signer that holds a copy of `secret` for as long as the callback lives.
RelaySigner relay_signer_from_secret(const RelaySecretKey& secret);

// True when `signature` is `id`'s valid signature of relay_auth_message(nonce, id).
bool verify_relay_auth(const RelayNonce& nonce, const RelayPeerId& id, const RelaySignature& signature);

// True when `auth` proves its id on the connection that sent `nonce` and whose channel binding
// is `binding`: a version 2 signature over the bound message, or a version 1 signature over the
// unbound one. Any other version is false.
bool verify_relay_auth(const relay_frame::Auth& auth, const RelayNonce& nonce, const RelayChannelBinding& binding);

// The channel binding of an established TLS session (RFC 9266's "tls-exporter"): the same 32
// bytes on both ends of that session, and other bytes on any other session. `ssl` is OpenSSL's
// SSL*; nothing when the exporter fails.
std::optional<RelayChannelBinding> tls_channel_binding(void* ssl);

}  // namespace kivo::net
