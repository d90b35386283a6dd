/*
 * Converts a ticket between its object, binary record and text forms. to_string wraps
 * to_record_bytes, which runs write_compact through the compact codec; parse undoes those layers
 * in reverse, and a failure in either layer becomes a TicketParseError of the matching kind. The
 * record carries no field names, so write_compact and read_compact must handle the same fields in
 * the same order.
 */
#include "blobs/src/ticket.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

namespace kivo::blobs {

namespace {

using boost::asio::ip::udp;

constexpr char kPrefix[] = "blob";
constexpr size_t kPrefixLen = 4;

// A socket address as the record holds it: family, address bytes in address order, port. The
// order of these keys is the order of the record's set.
struct AddrKey {
  // The defaulted <=> compares members in declaration order, so moving a field here changes the
  // record's bytes.
  uint8_t family;  // 0 IPv4, 1 IPv6
  // An IPv4 address fills the first 4 bytes and the other 12 stay zero, so they never affect a
  // comparison.
  std::array<uint8_t, 16> bytes{};
  uint16_t port;
  friend auto operator<=>(const AddrKey&, const AddrKey&) = default;
};

AddrKey key_of(const udp::endpoint& ep) {
  AddrKey k{};
  k.port = ep.port();
  if (ep.address().is_v4()) {
    k.family = 0;
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.bytes.begin());
  } else {
    k.family = 1;
    auto b = ep.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), k.bytes.begin());
  }
  return k;
}

// Reads what write_compact emits for one address: the family index, 4 or 16 address bytes, then
// the port.
CompactResult<udp::endpoint> read_socket_addr(compact::Reader& r) {
  KIVO_COMPACT_TRY(uint32_t tag, r.enum_index());
  boost::asio::ip::address address;
  if (tag == 0) {
    KIVO_COMPACT_TRY(auto b, r.array<4>());
    address = boost::asio::ip::address_v4(b);
  } else if (tag == 1) {
    KIVO_COMPACT_TRY(auto b, r.array<16>());
    address = boost::asio::ip::address_v6(b);
  } else {
    return std::unexpected(CompactError::invalid_value("unknown socket address family"));
  }
  // The u16 reader refuses a varint above 65535, so the port cannot be silently cut.
  KIVO_COMPACT_TRY(uint16_t port, r.u16());
  return udp::endpoint(address, port);
}

}  // namespace

// For Encoding and Record the text is the cause's own, which is what message_includes_source
// reports to callers.
std::string TicketParseError::message() const {
  switch (kind_) {
    case TicketParseErrorKind::WrongPrefix: return std::string("wrong prefix, expected ") + kPrefix;
    case TicketParseErrorKind::Encoding:
    case TicketParseErrorKind::Record: return cause_.message();
  }
  return "invalid ticket";
}

void BlobTicket::write_compact(compact::Writer& w) const {
  // The record variant; read_compact refuses any other index.
  w.enum_index(0);
  w.bytes(addr_.id.as_bytes());
  // Tag and text are written by hand, but must match the bytes of
  // Codec<std::optional<std::string>>, which the reader uses.
  w.option_tag(addr_.relay_url.has_value());
  if (addr_.relay_url) w.text(addr_.relay_url->as_str());
  // Endpoints that differ only in a part the key drops, such as the IPv6 scope id, collapse here.
  // The count below must therefore come from this set and not from `direct_addresses`.
  std::set<AddrKey> addrs;
  for (const auto& ep : addr_.direct_addresses) addrs.insert(key_of(ep));
  w.seq_count(addrs.size());
  for (const auto& k : addrs) {
    w.enum_index(k.family);
    // Only the used bytes are written. An IPv4 address with port 443 takes 1 + 4 + 2 = 7 bytes,
    // since 443 needs a two-byte varint.
    w.bytes(std::span(k.bytes).first(k.family == 0 ? 4 : 16));
    w.varint(k.port);
  }
  compact::Codec<BlobFormat>::write(w, format_);
  hash_.write_compact(w);
}

CompactResult<BlobTicket> BlobTicket::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(uint32_t variant, r.enum_index());
  if (variant != 0) return std::unexpected(CompactError::invalid_value("unknown ticket variant"));
  KIVO_COMPACT_TRY(auto id_bytes, r.array<net::EndpointId::kSize>());
  auto id = net::EndpointId::from_bytes(id_bytes);
  if (!id) return std::unexpected(CompactError::invalid_value("endpoint id is not a point of the Ed25519 curve"));
  KIVO_COMPACT_TRY(std::optional<std::string> relay_text, compact::decode<std::optional<std::string>>(r));
  std::optional<net::RelayUrl> relay;
  if (relay_text) {
    auto url = net::RelayUrl::parse(*relay_text);
    if (!url) return std::unexpected(CompactError::invalid_value("relay URL is not a URL"));
    relay = std::move(*url);
  }
  KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
  // Order and uniqueness are not demanded of the input: repeated addresses merge, and writing the
  // ticket again sorts them.
  std::set<udp::endpoint> direct;
  // The count reserves nothing. One larger than the input can supply ends at the first address
  // that fails to read.
  for (uint64_t i = 0; i < count; ++i) {
    KIVO_COMPACT_TRY(udp::endpoint ep, read_socket_addr(r));
    direct.insert(ep);
  }
  KIVO_COMPACT_TRY(BlobFormat format, compact::Codec<BlobFormat>::read(r));
  KIVO_COMPACT_TRY(Hash hash, Hash::read_compact(r));
  return BlobTicket(net::EndpointAddr(*id, std::move(relay), std::move(direct)), hash, format);
}

std::vector<uint8_t> BlobTicket::to_record_bytes() const { return compact::encode(*this); }

std::expected<BlobTicket, TicketParseError> BlobTicket::from_record_bytes(std::span<const uint8_t> bytes) {
  auto ticket = compact::decode<BlobTicket>(bytes);
  if (!ticket) return std::unexpected(TicketParseError::record(std::move(ticket.error())));
  return std::move(*ticket);
}

std::string BlobTicket::to_string() const {
  // base32_encode writes lowercase already.
  return kPrefix + base32_encode(to_record_bytes());
}

std::expected<BlobTicket, TicketParseError> BlobTicket::parse(std::string_view text) {
  if (text.size() < kPrefixLen || text.substr(0, kPrefixLen) != kPrefix)
    return std::unexpected(TicketParseError::wrong_prefix());
  std::string body(text.substr(kPrefixLen));
  // The base32 may come in any letter case; only ASCII letters change, every other byte stays
  // and fails as an invalid symbol.
  for (char& c : body)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto bytes = base32_decode(body);
  if (!bytes) return std::unexpected(TicketParseError::encoding(bytes.error()));
  return from_record_bytes(*bytes);
}

}  // namespace kivo::blobs
