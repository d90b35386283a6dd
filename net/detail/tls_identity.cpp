/*
 * Builds GnuTLS credentials from an Ed25519 key and makes QUIC client and server sessions from
 * them. create() prepares one credentials object with the key and one without, both with
 * verify_peer as their check. The session makers go through make_session(), which stores the
 * connection reference in the session, and then set the protocols. During the handshake
 * verify_peer() follows that reference to the connection's PeerKeyCheck and lets it decide. The
 * credentials are shared by all sessions of an identity, so the identity must outlive them.
 */
#include "net/detail/tls_identity.hpp"

#include <cstring>

#include "net/endpoint_addr.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace kivo::net::detail {

namespace {

// TLS 1.3 only, AES-GCM only (ChaCha20 is about three times slower on the machines we run on),
// raw public keys only, and no middlebox compatibility records, which QUIC forbids.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

io::Error tls_error(std::string_view what, int rv) {
  return io::Error(io::ErrorKind::Other, std::string(what) + ": " + gnutls_strerror(rv));
}

// The peer's key as an Ed25519 raw public key, or nullopt.
std::optional<PublicKeyBytes> peer_raw_key(gnutls_session_t session) {
  // Other certificate types are turned away first, because the data below is imported as a bare
  // public key rather than an X.509 certificate.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return std::nullopt;
  unsigned int count = 0;
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  // A raw public key comes as a single entry, not a chain.
  if (!peers || count != 1) return std::nullopt;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return std::nullopt;
  std::optional<PublicKeyBytes> out;
  if (gnutls_pubkey_import(pub, &peers[0], GNUTLS_X509_FMT_DER) >= 0 &&
      gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{nullptr, 0};
    // An Ed25519 key has only an x value, so no y is asked for. The flag leaves out a leading zero
    // byte, which would make the size 33 and fail the check for 32.
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ) >= 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        PublicKeyBytes key;
        std::memcpy(key.data(), x.data, 32);
        // A small-order key proves nothing: its handshake signatures can be made without a secret.
        if (is_ed25519_identity_key(key)) out = key;
      }
      // The export allocated this buffer, so it is freed whether or not the key was accepted.
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

// Runs inside gnutls_handshake, which ngtcp2's crypto helper calls from read_pkt: no exception
// may escape.
int verify_peer(gnutls_session_t session) noexcept {
  // make_session() stored this pointer. Zero lets the handshake go on and any other value ends it,
  // so a missing reference or check refuses the peer.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (!ref || !ref->user_data) return GNUTLS_E_CERTIFICATE_ERROR;
  auto* check = static_cast<PeerKeyCheck*>(ref->user_data);
  try {
    // A missing or unusable key is passed on as nullopt, which leaves the decision to the check.
    return check->check_peer_key(peer_raw_key(session)) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
  } catch (...) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

// Order of work: create the session, let ngtcp2 install its QUIC hooks, then apply priorities and
// credentials. Each failure after gnutls_init releases the session here, so the caller owns one
// only on success.
io::Result<gnutls_session_t> make_session(unsigned flags, gnutls_certificate_credentials_t cred,
                                          gnutls_priority_t priority, ngtcp2_crypto_conn_ref* conn_ref) {
  gnutls_session_t session = nullptr;
  // Raw public keys must be enabled at creation, or the certificate types in kPriority cannot be
  // negotiated. QUIC does not use TLS's EndOfEarlyData message, hence the last flag.
  if (int rv = gnutls_init(&session, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0)
    return std::unexpected(tls_error("gnutls_init", rv));
  int rv = (flags & GNUTLS_SERVER) ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                   : ngtcp2_crypto_gnutls_configure_client_session(session);
  if (rv != 0) {
    gnutls_deinit(session);
    return std::unexpected(io::Error::other("cannot prepare a TLS session for QUIC"));
  }
  if (rv = gnutls_priority_set(session, priority); rv < 0) {
    gnutls_deinit(session);
    return std::unexpected(tls_error("gnutls_priority_set", rv));
  }
  // GnuTLS keeps a pointer to the credentials and does not copy them, so they must not be freed
  // before the session.
  if (rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred); rv < 0) {
    gnutls_deinit(session);
    return std::unexpected(tls_error("gnutls_credentials_set", rv));
  }
  // ngtcp2's crypto helper reads this pointer as well as verify_peer(), so it has to stay an
  // ngtcp2_crypto_conn_ref.
  gnutls_session_set_ptr(session, conn_ref);
  return session;
}

// GnuTLS copies the names into the session, so the list and the strings may go once this returns.
// With the mandatory flag, a handshake without a common protocol fails instead of going on with
// none.
io::Result<void> set_alpns(gnutls_session_t session, const std::vector<std::string>& alpns) {
  std::vector<gnutls_datum_t> list;
  for (const auto& a : alpns)
    list.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
  if (int rv = gnutls_alpn_set_protocols(session, list.data(), static_cast<unsigned>(list.size()),
                                         GNUTLS_ALPN_MANDATORY);
      rv < 0)
    return std::unexpected(tls_error("gnutls_alpn_set_protocols", rv));
  return {};
}

}  // namespace

io::Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key, std::vector<std::string> alpns) {
  // The handles start out null and the destructor frees those that were set, so an early return
  // below needs no cleanup for them. Only the key objects are released by hand.
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  id->alpns_ = std::move(alpns);
  int rv = gnutls_priority_init(&id->priority_, kPriority, nullptr);
  if (rv < 0) return std::unexpected(tls_error("gnutls_priority_init", rv));
  if (rv = gnutls_certificate_allocate_credentials(&id->credentials_); rv < 0)
    return std::unexpected(tls_error("gnutls_certificate_allocate_credentials", rv));
  if (rv = gnutls_certificate_allocate_credentials(&id->keyless_credentials_); rv < 0)
    return std::unexpected(tls_error("gnutls_certificate_allocate_credentials", rv));
  // Both sets get the check: a session that presents no key of its own still verifies the peer's.
  gnutls_certificate_set_verify_function(id->credentials_, verify_peer);
  gnutls_certificate_set_verify_function(id->keyless_credentials_, verify_peer);

  // The private key and the raw public key both pass to the credentials, which free them.
  gnutls_privkey_t priv = nullptr;
  if (rv = gnutls_privkey_init(&priv); rv < 0) return std::unexpected(tls_error("gnutls_privkey_init", rv));
  const auto& pub_bytes = key.public_key().as_bytes();
  const auto& seed = key.seed();
  // For Ed25519 GnuTLS takes the public key as x, no y, and the 32-byte seed as the private value.
  // The casts are there because gnutls_datum_t has no const form.
  gnutls_datum_t x{const_cast<unsigned char*>(pub_bytes.data()), 32};
  gnutls_datum_t k{const_cast<unsigned char*>(seed.data()), 32};
  if (rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv < 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("importing the Ed25519 key", rv));
  }
  gnutls_pubkey_t pub = nullptr;
  if (rv = gnutls_pubkey_init(&pub); rv < 0) {
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("gnutls_pubkey_init", rv));
  }
  if (rv = gnutls_pubkey_import_privkey(pub, priv, 0, 0); rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("deriving the public key", rv));
  }
  gnutls_pcert_st pcert{};
  // Until this succeeds `pub` is ours to free. Afterwards it belongs to `pcert`, which is why the
  // next failure path releases `pcert` and `priv` but not `pub`.
  if (rv = gnutls_pcert_import_rawpk(&pcert, pub, 0); rv < 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("gnutls_pcert_import_rawpk", rv));
  }
  if (rv = gnutls_certificate_set_key(id->credentials_, nullptr, 0, &pcert, 1, priv); rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return std::unexpected(tls_error("gnutls_certificate_set_key", rv));
  }
  return id;
}

TlsIdentity::~TlsIdentity() {
  // The tests matter for an identity that create() gave up on halfway, where later handles are
  // still null.
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
  if (keyless_credentials_) gnutls_certificate_free_credentials(keyless_credentials_);
  if (priority_) gnutls_priority_deinit(priority_);
}

io::Result<gnutls_session_t> TlsIdentity::client_session(ngtcp2_crypto_conn_ref* conn_ref, std::string_view alpn,
                                                         bool present_key) const {
  auto session = make_session(GNUTLS_CLIENT, present_key ? credentials_ : keyless_credentials_, priority_, conn_ref);
  if (!session) return session;
  // The session is not handed out yet, so a failure here must release it.
  if (auto r = set_alpns(*session, {std::string(alpn)}); !r) {
    gnutls_deinit(*session);
    return std::unexpected(r.error());
  }
  return session;
}

io::Result<gnutls_session_t> TlsIdentity::server_session(ngtcp2_crypto_conn_ref* conn_ref) const {
  auto session = make_session(GNUTLS_SERVER, credentials_, priority_, conn_ref);
  if (!session) return session;
  // Without this request a client would not be asked for a certificate at all; REQUIRE makes the
  // handshake fail when it sends none.
  gnutls_certificate_server_set_request(*session, GNUTLS_CERT_REQUIRE);
  if (auto r = set_alpns(*session, alpns_); !r) {
    gnutls_deinit(*session);
    return std::unexpected(r.error());
  }
  return session;
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t proto{nullptr, 0};
  if (gnutls_alpn_get_selected_protocol(session, &proto) < 0 || !proto.data) return {};
  // GnuTLS returns a pointer into the session's own memory, so the name is copied to outlive the
  // session.
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

}  // namespace kivo::net::detail
