#include "net/secret_key.hpp"

#include <cstring>
#include <stdexcept>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

namespace kivo::net {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Frees a datum that gnutls allocated.
struct DatumGuard {
  gnutls_datum_t d{nullptr, 0};
  ~DatumGuard() {
    if (d.data) {
      std::memset(d.data, 0, d.size);
      gnutls_free(d.data);
    }
  }
};

}  // namespace

std::string public_key_to_hex(const PublicKeyBytes& key) {
  std::string out;
  out.reserve(64);
  for (uint8_t b : key) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

std::optional<PublicKeyBytes> public_key_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  PublicKeyBytes out;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

struct SecretKey::Material {
  PublicKeyBytes public_key{};
  std::array<uint8_t, 32> seed{};
  ~Material() {
    // Wipe the secret; volatile keeps the store from being optimised away.
    volatile uint8_t* p = seed.data();
    for (size_t i = 0; i < seed.size(); ++i) p[i] = 0;
  }
};

SecretKey SecretKey::generate() {
  gnutls_privkey_t key = nullptr;
  if (gnutls_privkey_init(&key) < 0) throw std::runtime_error("gnutls_privkey_init failed");
  struct KeyGuard {
    gnutls_privkey_t k;
    ~KeyGuard() { gnutls_privkey_deinit(k); }
  } guard{key};
  if (int rv = gnutls_privkey_generate2(key, GNUTLS_PK_EDDSA_ED25519, 256, 0, nullptr, 0); rv < 0)
    throw std::runtime_error(std::string("cannot generate an Ed25519 key: ") + gnutls_strerror(rv));
  gnutls_ecc_curve_t curve{};
  DatumGuard x, k;
  if (int rv = gnutls_privkey_export_ecc_raw2(key, &curve, &x.d, nullptr, &k.d, GNUTLS_EXPORT_FLAG_NO_LZ);
      rv < 0)
    throw std::runtime_error(std::string("cannot export an Ed25519 key: ") + gnutls_strerror(rv));
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.d.size != 32 || k.d.size != 32)
    throw std::runtime_error("unexpected Ed25519 key layout");
  auto m = std::make_shared<Material>();
  std::memcpy(m->public_key.data(), x.d.data, 32);
  std::memcpy(m->seed.data(), k.d.data, 32);
  return SecretKey(std::move(m));
}

const PublicKeyBytes& SecretKey::public_key() const { return material_->public_key; }
const std::array<uint8_t, 32>& SecretKey::seed() const { return material_->seed; }

}  // namespace kivo::net
