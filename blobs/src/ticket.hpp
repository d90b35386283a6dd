#pragma once
// `BlobTicket`: the one line of text a sender hands a receiver. It names the sender's endpoint
// address, the root hash and its format: "blob" followed by the lowercase, unpadded base32 of a
// compact record
//
//   00                         record variant
//   32 bytes                   endpoint id (an Ed25519 public key; must be a curve point)
//   optional text              relay URL (must parse as a URL)
//   set of socket addresses    count, then per address: 00 + 4 bytes (IPv4) or 01 + 16 bytes
//                              (IPv6), then the port as a u16 varint; sorted by family, address
//                              bytes, port; IPv6 flow information and scope id are not written
//   format                     00 Raw, 01 HashSeq
//   32 bytes                   hash
//
// Parsing accepts the base32 in any letter case, but the prefix only as lowercase "blob".
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base32.hpp"
#include "base/error.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/util/compact.hpp"
#include "net/endpoint_addr.hpp"

namespace kivo::blobs {

enum class TicketParseErrorKind {
  // The text does not start with "blob".
  WrongPrefix,
  // The text after the prefix is not base32.
  Encoding,
  // The bytes are not a ticket record.
  Record,
};

// Why a text or record is not a ticket. Prints as "wrong prefix, expected blob", the base32
// decoder's reason with its position in the text after the prefix ("invalid symbol at 7"), or the
// record decoder's text ("Hit the end of buffer, expected more data").
class TicketParseError final : public ErrorValue {
public:
  static TicketParseError wrong_prefix() { return TicketParseError(TicketParseErrorKind::WrongPrefix, {}); }
  static TicketParseError encoding(Base32Error e) { return TicketParseError(TicketParseErrorKind::Encoding, AnyError(e)); }
  static TicketParseError record(CompactError e) { return TicketParseError(TicketParseErrorKind::Record, AnyError(e)); }

  TicketParseErrorKind kind() const { return kind_; }
  std::string message() const override;
  // The base32 or compact error behind an `Encoding` or `Record` failure.
  const ErrorValue* source() const override { return cause_.get(); }
  bool message_includes_source() const override { return static_cast<bool>(cause_); }
  const Base32Error* base32_error() const { return cause_.find<Base32Error>(); }
  const CompactError* record_error() const { return cause_.find<CompactError>(); }

private:
  TicketParseError(TicketParseErrorKind kind, AnyError cause) : kind_(kind), cause_(std::move(cause)) {}
  TicketParseErrorKind kind_;
  AnyError cause_;
};

class BlobTicket {
public:
  BlobTicket(net::EndpointAddr addr, Hash hash, BlobFormat format)
      : addr_(std::move(addr)), hash_(hash), format_(format) {}

  const net::EndpointAddr& addr() const { return addr_; }
  const Hash& hash() const { return hash_; }
  BlobFormat format() const { return format_; }
  HashAndFormat hash_and_format() const { return {hash_, format_}; }

  // The binary record. Never fails.
  std::vector<uint8_t> to_record_bytes() const;
  // Reads a record from the front of `bytes`; bytes after the hash are ignored.
  static std::expected<BlobTicket, TicketParseError> from_record_bytes(std::span<const uint8_t> bytes);

  // "blob" + lowercase base32 of the record.
  std::string to_string() const;
  // Reads the text form. Never throws; every failure is a `TicketParseError`.
  static std::expected<BlobTicket, TicketParseError> parse(std::string_view text);

  void write_compact(compact::Writer& w) const;
  static CompactResult<BlobTicket> read_compact(compact::Reader& r);

  friend bool operator==(const BlobTicket&, const BlobTicket&) = default;

private:
  net::EndpointAddr addr_;
  Hash hash_;
  BlobFormat format_;
};

}  // namespace kivo::blobs

template <> struct fmt::formatter<kivo::blobs::BlobTicket> : fmt::formatter<std::string_view> {
  template <class Ctx> auto format(const kivo::blobs::BlobTicket& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.to_string(), ctx);
  }
};
