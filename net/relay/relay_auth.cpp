/*
 * Makes and checks the Ed25519 proof behind a relay endpoint id. A client derives its id from the
 * secret, signs through the callback and takes the channel binding from its TLS session. The
 * checking side passes the received Auth, its nonce and its own binding to verify_relay_auth(),
 * which rebuilds the signed message and checks the signature against it.
 */
#include "net/relay/relay_auth.hpp"

#include <nettle/eddsa.h>
#include <openssl/ssl.h>

#include "net/endpoint_addr.hpp"

#include <cstring>
#include <memory>

namespace kivo::net {

RelayPeerId relay_public_key(const RelaySecretKey& secret) {
  RelayPeerId pub;
  ed25519_sha512_public_key(pub.data(), secret.data());
  return pub;
}

RelaySigner relay_signer_from_secret(const RelaySecretKey& secret) {
  // The public key is needed by every signature; derive it once. The copy of the secret is
  // wiped when the last copy of the callback goes.
  struct Keys {
    RelaySecretKey secret;
    RelayPeerId pub;
    ~Keys() { explicit_bzero(secret.data(), secret.size()); }
  };
  // Copies of the callback share this one object, so copying a signer does not copy the key. The
  // temporary built here wipes its own secret when the statement ends.
  auto keys = std::make_shared<Keys>(Keys{secret, relay_public_key(secret)});
  return [keys](std::span<const uint8_t> message) {
    RelaySignature signature;
    ed25519_sha512_sign(keys->pub.data(), keys->secret.data(), message.size(), message.data(),
                        signature.data());
    return signature;
  };
}

bool verify_relay_auth(const RelayNonce& nonce, const RelayPeerId& id, const RelaySignature& signature) {
  // A small-order or non-canonical key verifies signatures that no secret key made.
  if (!is_ed25519_identity_key(id)) return false;
  auto message = relay_auth_message(nonce, id);
  return ed25519_sha512_verify(id.data(), message.size(), message.data(), signature.data()) == 1;
}

bool verify_relay_auth(const relay_frame::Auth& auth, const RelayNonce& nonce, const RelayChannelBinding& binding) {
  if (auth.version == relay_unbound_auth_version) return verify_relay_auth(nonce, auth.id, auth.signature);
  if (auth.version != relay_auth_version) return false;
  if (!is_ed25519_identity_key(auth.id)) return false;
  auto message = relay_bound_auth_message(nonce, auth.id, binding);
  return ed25519_sha512_verify(auth.id.data(), message.size(), message.data(), auth.signature.data()) == 1;
}

std::optional<RelayChannelBinding> tls_channel_binding(void* ssl) {
  static constexpr std::string_view label = "EXPORTER-Channel-Binding";
  RelayChannelBinding binding;
  // Only 1 means success. The label, the length and the absence of a context all shape the result,
  // so both ends must pass the same ones to get equal bindings.
  if (SSL_export_keying_material(static_cast<SSL*>(ssl), binding.data(), binding.size(), label.data(), label.size(),
                                 nullptr, 0, 0) != 1)
    return std::nullopt;
  return binding;
}

}  // namespace kivo::net
