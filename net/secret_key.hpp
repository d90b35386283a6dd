#pragma once
// Ed25519 identities of endpoints. Every bind generates a fresh `SecretKey`; its public half is
// the endpoint's id, which peers pin when they dial and learn when they accept.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::net {

// The 32-byte Ed25519 public key that names an endpoint. Its text form is 64 lowercase
// hexadecimal characters.
using PublicKeyBytes = std::array<uint8_t, 32>;

std::string public_key_to_hex(const PublicKeyBytes& key);
// Parses 64 hexadecimal characters (either case); nullopt for anything else. It does not check
// that the bytes are a point on the curve.
std::optional<PublicKeyBytes> public_key_from_hex(std::string_view text);

// An Ed25519 secret key. Copies share the key material, which is wiped when the last copy goes.
// The key is never printed or logged.
class SecretKey {
public:
  // A fresh key from the system's secure random generator. Throws only when the crypto library
  // cannot generate keys at all (a broken installation).
  static SecretKey generate();

  const PublicKeyBytes& public_key() const;
  // The 32-byte private seed; for handing the key to the TLS layer only.
  const std::array<uint8_t, 32>& seed() const;

private:
  struct Material;
  explicit SecretKey(std::shared_ptr<const Material> material) : material_(std::move(material)) {}
  std::shared_ptr<const Material> material_;
};

}  // namespace kivo::net
