#pragma once
// Proof that a relay client holds the secret key of the endpoint id it claims: an Ed25519
// signature over relay_auth_message(nonce, id) (frames.hpp). The relay client takes a signing
// callback so the endpoint may keep its key wherever it likes; `relay_signer_from_secret` is
// the plain form for keys held in memory.
#include <array>
#include <cstdint>
#include <functional>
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

}  // namespace kivo::net
