/*
 * Pins the blob ticket at both of its levels: the binary record, and the text made of the prefix
 * "blob" and that record in base32. Tickets go out through to_string or to_record_bytes and come
 * back through parse or from_record_bytes. Hand-written byte patterns fix the layout independently
 * of the encoder and supply the malformed input. Failures are checked by kind as well as by
 * message, including the underlying base32 or record error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/base32.hpp"
#include "blobs/src/ticket.hpp"
#include "tests/support/byte_text.hpp"

namespace {

using namespace kivo::blobs;
using kivo::test::bytes_of;
using kivo::test::text_of;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// The Ed25519 base point: a valid endpoint id.
const char* kIdBytes = "58 66*31";
// In these patterns "AB*32" stands for the byte AB repeated 32 times, the size of a hash.
const char* kHashBytes = "AB*32";

// This helper and the next dereference without a check, so the constants must stay a valid curve
// point and a full-length hash.
kivo::net::EndpointId endpoint_id() { return *kivo::net::EndpointId::from_bytes(bytes_of(kIdBytes)); }
Hash root_hash() { return *Hash::from_slice(bytes_of(kHashBytes)); }

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds the text around any bytes, without a BlobTicket, so that the parser can be given
// malformed or overlong records.
std::string ticket_text(const std::vector<uint8_t>& record) { return "blob" + kivo::base32_encode(record); }
// Success yields a marker string, so input accepted by mistake shows up as an ordinary text
// mismatch.
std::string parse_error(std::string_view text) {
  auto t = BlobTicket::parse(text);
  return t ? std::string("(parsed)") : t.error().message();
}

BlobTicket full_ticket() {
  udp::endpoint v6(make_address("fe80::1"), 4433);
  // Scope id 3 does not survive encoding, so TextRoundTrip compares the parsed ticket field by
  // field, with its own set of addresses, rather than with this ticket as a whole.
  v6.address(boost::asio::ip::make_address_v6("fe80::1%3"));
  return BlobTicket(kivo::net::EndpointAddr(endpoint_id(), *kivo::net::RelayUrl::parse("https://relay.example.com./"),
                                            {udp::endpoint(make_address("192.168.1.20"), 443), v6,
                                             udp::endpoint(make_address("10.0.0.1"), 80)}),
                    root_hash(), BlobFormat::HashSeq);
}

TEST(BlobTicket, TextRoundTrip) {
  auto ticket = full_ticket();
  std::string text = ticket.to_string();
  ASSERT_TRUE(text.starts_with("blob"));
  EXPECT_TRUE(std::none_of(text.begin(), text.end(), [](char c) { return std::isupper(static_cast<unsigned char>(c)); }));

  auto back = BlobTicket::parse(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->addr().id, ticket.addr().id);
  EXPECT_EQ(back->addr().relay_url, ticket.addr().relay_url);
  EXPECT_EQ(back->hash(), root_hash());
  EXPECT_EQ(back->format(), BlobFormat::HashSeq);
  EXPECT_EQ(back->hash_and_format(), HashAndFormat::hash_seq(root_hash()));
  // The scope id of an IPv6 address is not carried.
  std::set<udp::endpoint> expected{udp::endpoint(make_address("192.168.1.20"), 443),
                                   udp::endpoint(make_address("fe80::1"), 4433),
                                   udp::endpoint(make_address("10.0.0.1"), 80)};
  EXPECT_EQ(back->addr().direct_addresses, expected);
  // The text is stable after one pass: the lost scope id was never part of it, so encoding the
  // parsed ticket gives the same characters.
  EXPECT_EQ(back->to_string(), text);

  // The body in capitals or mixed case reads the same; the prefix must be lowercase.
  std::string upper = text, mixed = text;
  // Starts at 4 to leave the prefix alone, since only the base32 body ignores case.
  std::transform(upper.begin() + 4, upper.end(), upper.begin() + 4, [](unsigned char c) { return std::toupper(c); });
  for (size_t i = 4; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  EXPECT_EQ(BlobTicket::parse(upper).value(), *back);
  EXPECT_EQ(BlobTicket::parse(mixed).value(), *back);
  EXPECT_EQ(parse_error("BLOB" + upper.substr(4)), "wrong prefix, expected blob");
  EXPECT_EQ(parse_error("Blob" + text.substr(4)), "wrong prefix, expected blob");
}

TEST(BlobTicket, ParseErrorTexts) {
  struct Row {
    std::string text;
    const char* error;
    TicketParseErrorKind kind;
  };
  // Positions count from the first symbol after the prefix. Each symbol carries 5 bits, so 8
  // symbols make 5 whole bytes and a ninth cannot complete another: invalid length at 8. In "ab"
  // the 10 bits are one byte plus two left over; b is 00001, so those two are 01 and not zero,
  // which is refused at position 1. "aa" decodes cleanly to the single byte 00, and the record
  // then ends after its variant.
  const Row rows[] = {
      {"", "wrong prefix, expected blob", TicketParseErrorKind::WrongPrefix},
      {"blo", "wrong prefix, expected blob", TicketParseErrorKind::WrongPrefix},
      {"node" + std::string(16, 'a'), "wrong prefix, expected blob", TicketParseErrorKind::WrongPrefix},
      {"blob", "Hit the end of buffer, expected more data", TicketParseErrorKind::Record},
      {"blobaaaaaaaaa", "invalid length at 8", TicketParseErrorKind::Encoding},        // 9 symbols
      {"blobaaa1aaaa", "invalid symbol at 3", TicketParseErrorKind::Encoding},
      {"blobaaaaaaa=", "invalid symbol at 7", TicketParseErrorKind::Encoding},          // padding
      {"blob aaaaaaa", "invalid symbol at 0", TicketParseErrorKind::Encoding},
      {"blobaaaa\naaa", "invalid symbol at 4", TicketParseErrorKind::Encoding},
      {"blobab", "non-zero trailing bits at 1", TicketParseErrorKind::Encoding},
      {"blobaa", "Hit the end of buffer, expected more data", TicketParseErrorKind::Record},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto t = BlobTicket::parse(row.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), row.error);
    EXPECT_EQ(t.error().report(), row.error);  // the cause's text is shown once
    EXPECT_EQ(t.error().kind(), row.kind);
  }
  // The cause stays reachable as a typed error, so a caller can get the position without reading
  // the message.
  auto encoding = BlobTicket::parse("blobab").error();
  ASSERT_TRUE(encoding.base32_error());
  EXPECT_EQ(encoding.base32_error()->position(), 1u);
}

TEST(BlobTicket, RecordLayout) {
  // No relay, no direct addresses: 68 bytes.
  BlobTicket bare(kivo::net::EndpointAddr(endpoint_id()), root_hash(), BlobFormat::Raw);
  auto record = bare.to_record_bytes();
  // One variant byte, 32 of endpoint id, a zero each for no relay, no addresses and raw format,
  // then 32 of hash: 1 + 32 + 3 + 32 = 68.
  EXPECT_EQ(text_of(record), text_of(bytes_of(std::string("00 ") + kIdBytes + " 00 00 00 " + kHashBytes)));
  ASSERT_EQ(record.size(), 68u);

  // Direct addresses in set order: IPv4 before IPv6, then address bytes, then port; the port as
  // a varint (443 = BB 03, 80 = 50).
  BlobTicket with_addrs(
      kivo::net::EndpointAddr(endpoint_id(), *kivo::net::RelayUrl::parse("https://r.io/"),
                              {udp::endpoint(make_address("::1"), 80), udp::endpoint(make_address("10.0.0.2"), 1),
                               udp::endpoint(make_address("10.0.0.1"), 443), udp::endpoint(make_address("10.0.0.1"), 80)}),
      root_hash(), BlobFormat::HashSeq);
  auto expected = bytes_of(std::string("00 ") + kIdBytes +
                           " 01 0D 68 74 74 70 73 3A 2F 2F 72 2E 69 6F 2F"  // "https://r.io/"
                           " 04"
                           " 00 0A 00 00 01 50"
                           " 00 0A 00 00 01 BB 03"
                           " 00 0A 00 00 02 01"
                           " 01 00*15 01 50"
                           " 01 " +
                           kHashBytes);
  // Compared as text so that a failure prints readable bytes.
  EXPECT_EQ(text_of(with_addrs.to_record_bytes()), text_of(expected));
  EXPECT_EQ(BlobTicket::from_record_bytes(expected).value(), with_addrs);

  // Extra bytes after the record, inside the base32, are ignored.
  auto longer = concat({record, bytes_of("01 02 03")});
  EXPECT_EQ(BlobTicket::parse(ticket_text(longer)).value(), bare);
  // Duplicate addresses in a record read as one.
  auto dup = bytes_of(std::string("00 ") + kIdBytes + " 00 02 00 0A 00 00 01 50 00 0A 00 00 01 50 00 " + kHashBytes);
  // The record announces two addresses, but they collapse into one in the set, so the count in the
  // record is not always the resulting size.
  EXPECT_EQ(BlobTicket::from_record_bytes(dup).value().addr().direct_addresses.size(), 1u);
}

TEST(BlobTicket, RefusesBadRecords) {
  const std::string id = kIdBytes, hash = kHashBytes;
  struct Row {
    const char* name;
    std::string record;
    CompactErrorKind kind;
  };
  // Each row spoils one part of an otherwise valid record, so the error kind points to that part.
  // C3 opens a two-byte UTF-8 sequence that 28 cannot continue. The port FF FF 04 is 127 + 127 *
  // 128 + 4 * 16384 = 81919, above 65535. The count FF FF FF FF 0F announces 2^32 - 1 addresses
  // with one byte left, and has to end as a plain end of input.
  const Row rows[] = {
      {"variant 1", "01 " + id + " 00 00 00 " + hash, CompactErrorKind::InvalidValue},
      {"endpoint id not a curve point", "00 02 00*31 00 00 00 " + hash, CompactErrorKind::InvalidValue},
      {"relay URL without scheme", "00 " + id + " 01 03 61 62 63 00 00 " + hash, CompactErrorKind::InvalidValue},
      {"relay URL not UTF-8", "00 " + id + " 01 02 C3 28 00 00 " + hash, CompactErrorKind::InvalidUtf8},
      {"relay option byte 2", "00 " + id + " 02 00 00 " + hash, CompactErrorKind::InvalidOptionTag},
      {"address family 2", "00 " + id + " 00 01 02 00*4 50 00 " + hash, CompactErrorKind::InvalidValue},
      {"port beyond 16 bits", "00 " + id + " 00 01 00 0A 00 00 01 FF FF 04 00 " + hash, CompactErrorKind::VarintTooLong},
      {"format 2", "00 " + id + " 00 00 02 " + hash, CompactErrorKind::InvalidValue},
      {"hash cut short", "00 " + id + " 00 00 00 AB*31", CompactErrorKind::EndOfInput},
      {"address count beyond the input", "00 " + id + " 00 FF FF FF FF 0F 00", CompactErrorKind::EndOfInput},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = bytes_of(row.record);
    auto t = BlobTicket::from_record_bytes(bytes);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), TicketParseErrorKind::Record);
    // The pointer is set only for record errors, so it is tested before the next line reads
    // through it.
    ASSERT_TRUE(t.error().record_error());
    EXPECT_EQ(t.error().record_error()->kind(), row.kind);
    // The same through the text form.
    auto parsed = BlobTicket::parse(ticket_text(bytes));
    ASSERT_FALSE(parsed);
    // Parsing the text adds no wording of its own to a record error.
    EXPECT_EQ(parsed.error().message(), t.error().message());
  }
  // The second row's record again, this time for its full message: a general lead-in followed by
  // the specific cause.
  EXPECT_EQ(BlobTicket::from_record_bytes(bytes_of("00 02 00*31 00 00 00 " + hash)).error().message(),
            "Decoding failed: endpoint id is not a point of the Ed25519 curve");
}

}  // namespace
