#pragma once
// Ed25519 identities of endpoints. Every bind generates a fresh `SecretKey`; its public half is
// the endpoint's id, which peers pin when they dial and learn when they accept.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "net/endpoint_addr.hpp"

namespace kivo::net {

// The raw 32 bytes of an Ed25519 public key, as TLS hands them over.
using PublicKeyBytes = std::array<uint8_t, 32>;

// An Ed25519 secret key. Copies share the key material, which is wiped when the last copy goes.
// The key is never printed or logged.
class SecretKey {
public:
  // A fresh key from the system's secure random generator. Throws only when the crypto library
  // cannot generate keys at all (a broken installation).
  static SecretKey generate();

  // The public half: the endpoint id of whoever holds this key.
  const EndpointId& public_key() const;
  // The 32-byte private seed; for handing the key to the TLS layer only.
  const std::array<uint8_t, 32>& seed() const;

private:
  struct Material;
  explicit SecretKey(std::shared_ptr<const Material> material) : material_(std::move(material)) {}
  std::shared_ptr<const Material> material_;
};

}  // namespace kivo::net
