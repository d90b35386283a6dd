#include "net/endpoint_addr.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <gmp.h>
#include <uriparser/Uri.h>

#include "base/hex.hpp"

namespace kivo::net {

namespace {

// Field arithmetic for the curve check, with GMP (nettle's own arithmetic library): nettle keeps
// its Edwards point decoding internal, and GnuTLS imports Ed25519 keys without looking at them.
class Mpz {
public:
  Mpz() { mpz_init(v_); }
  ~Mpz() { mpz_clear(v_); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  mpz_ptr get() { return v_; }

private:
  mpz_t v_;
};

struct Curve {
  Mpz p;  // 2^255 - 19
  Mpz d;  // -121665 / 121666 mod p
  Curve() {
    mpz_ui_pow_ui(p.get(), 2, 255);
    mpz_sub_ui(p.get(), p.get(), 19);
    Mpz den;
    mpz_set_ui(den.get(), 121666);
    mpz_invert(den.get(), den.get(), p.get());
    mpz_set_ui(d.get(), 121665);
    mpz_neg(d.get(), d.get());
    mpz_mul(d.get(), d.get(), den.get());
    mpz_mod(d.get(), d.get(), p.get());
  }
};

}  // namespace

bool is_ed25519_point(std::span<const uint8_t, 32> bytes) {
  static Curve curve;  // read-only after construction, so safe from any thread
  std::array<uint8_t, 32> y_bytes;
  std::copy(bytes.begin(), bytes.end(), y_bytes.begin());
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  Mpz y, u, v;
  mpz_import(y.get(), y_bytes.size(), -1, 1, 0, 0, y_bytes.data());  // little-endian
  if (mpz_cmp(y.get(), curve.p.get()) >= 0) return false;

  // On the curve -x^2 + y^2 = 1 + d x^2 y^2, so x^2 = (y^2 - 1) / (d y^2 + 1) = u / v. The
  // denominator is never 0 (-1/d is not a square); x exists when u / v, or equally u v, is a
  // square.
  mpz_mul(u.get(), y.get(), y.get());
  mpz_mod(u.get(), u.get(), curve.p.get());
  mpz_mul(v.get(), u.get(), curve.d.get());
  mpz_add_ui(v.get(), v.get(), 1);
  mpz_sub_ui(u.get(), u.get(), 1);
  mpz_mod(u.get(), u.get(), curve.p.get());
  if (mpz_sgn(u.get()) == 0) return !x_negative;  // x = 0 has no negative form
  mpz_mul(u.get(), u.get(), v.get());
  mpz_mod(u.get(), u.get(), curve.p.get());
  return mpz_legendre(u.get(), curve.p.get()) == 1;
}

bool is_ed25519_identity_key(std::span<const uint8_t, 32> bytes) {
  if (!is_ed25519_point(bytes)) return false;
  // The eight points of order 1, 2, 4 and 8, in their canonical encodings without the sign bit
  // (the sign bit of the points with x = 0 is refused above; the others come in both signs).
  static constexpr std::array<std::array<uint8_t, 32>, 5> small_order = {{
      {0x01},  // the identity
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},  // order 2
      {0x00},  // order 4, both signs
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},  // order 8
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},  // order 8
  }};
  for (const auto& point : small_order) {
    bool same = (bytes[31] & 0x7f) == point[31];
    for (size_t i = 0; same && i < 31; ++i) same = bytes[i] == point[i];
    if (same) return false;
  }
  return true;
}

std::expected<EndpointId, InvalidEndpointId> EndpointId::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSize)
    return std::unexpected(InvalidEndpointId("expected 32 bytes, got " + std::to_string(bytes.size())));
  std::array<uint8_t, kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  if (!is_ed25519_point(std::span<const uint8_t, 32>(a)))
    return std::unexpected(InvalidEndpointId("not a point of the Ed25519 curve"));
  return EndpointId(a);
}

std::expected<EndpointId, InvalidEndpointId> EndpointId::parse(std::string_view text) {
  auto bytes = text.size() == 2 * kSize ? hex_decode(text) : std::nullopt;
  if (!bytes) return std::unexpected(InvalidEndpointId("expected 64 hexadecimal digits"));
  return from_bytes(*bytes);
}

std::string EndpointId::to_string() const { return hex_encode(bytes_); }

std::string EndpointId::fmt_short() const { return hex_encode(std::span(bytes_).first(5)); }

std::expected<RelayUrl, InvalidRelayUrl> RelayUrl::parse(std::string_view text) {
  UriUriA uri;
  const char* error_pos = nullptr;
  const char* first = text.data();
  const char* after_last = text.data() + text.size();
  if (text.empty() || uriParseSingleUriExA(&uri, first, after_last, &error_pos) != URI_SUCCESS) {
    size_t at = error_pos ? static_cast<size_t>(error_pos - first) : 0;
    return std::unexpected(InvalidRelayUrl("not a URL (at position " + std::to_string(at) + ")"));
  }
  struct Free {
    UriUriA* u;
    ~Free() { uriFreeUriMembersA(u); }
  } free_members{&uri};

  auto range = [](const UriTextRangeA& r) {
    return r.first ? std::string(r.first, r.afterLast) : std::string();
  };
  RelayUrl url;
  url.text_ = std::string(text);
  url.scheme_ = range(uri.scheme);
  if (url.scheme_.empty()) return std::unexpected(InvalidRelayUrl("no scheme"));
  std::transform(url.scheme_.begin(), url.scheme_.end(), url.scheme_.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  url.host_ = range(uri.hostText);
  const bool needs_host =
      url.scheme_ == "http" || url.scheme_ == "https" || url.scheme_ == "ws" || url.scheme_ == "wss";
  if (needs_host && url.host_.empty()) return std::unexpected(InvalidRelayUrl("no host"));
  std::string port = range(uri.portText);
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return std::unexpected(InvalidRelayUrl("invalid port"));
    url.port_ = static_cast<uint16_t>(value);
  }
  return url;
}

}  // namespace kivo::net
