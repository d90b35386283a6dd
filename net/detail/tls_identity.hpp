#pragma once
// The TLS side of an endpoint: one set of credentials holding the endpoint's Ed25519 key as an
// RFC 7250 raw public key, and the sessions made from it. Both sides present and check keys:
// the dialler pins the key it dials, the acceptor requires a key and reports it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "base/error.hpp"
#include "net/secret_key.hpp"

namespace kivo::net::detail {

// What a session's certificate check consults. The session's pointer is an
// `ngtcp2_crypto_conn_ref` whose `user_data` points at one of these.
class PeerKeyCheck {
public:
  virtual ~PeerKeyCheck() = default;
  // Called during the handshake with the peer's key (nullopt when it presented none or one that
  // is not an Ed25519 raw key). Returns false to refuse the handshake (alert "bad certificate").
  virtual bool check_peer_key(const std::optional<PublicKeyBytes>& key) = 0;
};

class TlsIdentity {
public:
  // Credentials for `key`. `alpns` are the protocols an accepting session offers.
  static io::Result<std::shared_ptr<TlsIdentity>> create(const SecretKey& key, std::vector<std::string> alpns);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  // A client session for one connection. `conn_ref` must outlive the session. With
  // `present_key` false the session dials without any key (used to test that acceptors refuse).
  io::Result<gnutls_session_t> client_session(ngtcp2_crypto_conn_ref* conn_ref, std::string_view alpn,
                                              bool present_key) const;
  // A server session offering this identity's ALPNs and requiring the client's key.
  io::Result<gnutls_session_t> server_session(ngtcp2_crypto_conn_ref* conn_ref) const;

  const std::vector<std::string>& alpns() const { return alpns_; }

private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_certificate_credentials_t keyless_credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::vector<std::string> alpns_;
};

// The ALPN the handshake settled on, or empty.
std::string selected_alpn(gnutls_session_t session);

}  // namespace kivo::net::detail
