/*
 * Generates an Ed25519 key with GnuTLS and copies the public key and the seed out of it, so the
 * GnuTLS objects end with generate(). Copies of a SecretKey point to one constant Material, whose
 * destructor wipes the seed when the last of them goes.
 */
#include "net/secret_key.hpp"

#include <cstring>
#include <stdexcept>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

namespace kivo::net {

namespace {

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

struct SecretKey::Material {
  // Empty only while generate() is filling the Material, which is why public_key() dereferences it
  // without a check.
  std::optional<EndpointId> public_key;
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
  // Ed25519 has no y coordinate, so none is requested. The flag stops GnuTLS from prepending a
  // zero byte, which would make a value 33 bytes long and fail the size check below.
  if (int rv = gnutls_privkey_export_ecc_raw2(key, &curve, &x.d, nullptr, &k.d, GNUTLS_EXPORT_FLAG_NO_LZ);
      rv < 0)
    throw std::runtime_error(std::string("cannot export an Ed25519 key: ") + gnutls_strerror(rv));
  // Must come before the copies below, which read exactly 32 bytes from each datum.
  if (curve != GNUTLS_ECC_CURVE_ED25519 || x.d.size != 32 || k.d.size != 32)
    throw std::runtime_error("unexpected Ed25519 key layout");
  auto m = std::make_shared<Material>();
  auto id = EndpointId::from_bytes({x.d.data, 32});
  if (!id) throw std::runtime_error("the generated Ed25519 key is not a valid point");
  m->public_key = *id;
  std::memcpy(m->seed.data(), k.d.data, 32);
  return SecretKey(std::move(m));
}

const EndpointId& SecretKey::public_key() const { return *material_->public_key; }
const std::array<uint8_t, 32>& SecretKey::seed() const { return material_->seed; }

}  // namespace kivo::net
