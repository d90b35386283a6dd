#include "net/relay/relay_auth.hpp"

#include <nettle/eddsa.h>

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

}  // namespace kivo::net
