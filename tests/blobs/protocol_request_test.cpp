// The requests of the blob protocol: their exact bytes, the serving side's reading of them with
// its limits and refusals, and the observe items.
#include <gtest/gtest.h>

#include "blobs/src/protocol/observe.hpp"
#include "blobs/src/protocol/read_request.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/util/stream/memory.hpp"
#include "tests/blobs/stream_fixtures.hpp"
#include "tests/support/byte_text.hpp"
#include "tests/support/printers.hpp"

namespace kivo::blobs {
namespace {

using kivo::test::bytes_of;
using kivo::test::text_of;
using test::run;
using test::spawn;

// Joins the parts in the order given, so an expected message can be written field by field.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<uint8_t> hash_bytes(const Hash& h) { return {h.as_bytes().begin(), h.as_bytes().end()}; }

// The range is half open: chunks(2, 4) covers chunks 2 and 3.
ChunkRanges chunks(uint64_t from, uint64_t to) { return ChunkRanges::range(ChunkNum(from), ChunkNum(to)); }

TEST(ProtocolRequest, StreamBytes) {
  const Hash h = Hash::make("root");
  const Hash a = Hash::make("a");
  const auto hb = hash_bytes(h);
  struct Row {
    const char* name;
    Request request;
    std::vector<uint8_t> bytes;
  };
  // The ranges start with a count of entries, each being a step in child index, a number of
  // boundaries and the distances between them. For chunks 2..4, "02 00 02 02 02 01 00" reads: two
  // entries; step 0 with two boundaries, 2 and 2 + 2 = 4; step 1 with none, which ends the
  // selection. The last entry holds for the children after it, so a hash sequence needs just one.
  // The push length 26 hex is 38: 32 hash bytes and 6 of ranges.
  const Row rows[] = {
      {"get of a raw blob", GetRequest::from(HashAndFormat::raw(h)), cat({bytes_of("00"), hb, bytes_of("02 00 01 00 01 00")})},
      {"get of a hash sequence", GetRequest::from(HashAndFormat::hash_seq(h)), cat({bytes_of("00"), hb, bytes_of("01 00 01 00")})},
      {"empty get-many", GetManyRequest{}, bytes_of("09 00 00")},
      {"get-many of one hash, chunks 2..4", GetManyRequest{{a}, ChunkRangesSeq::from_ranges({chunks(2, 4)})},
       cat({bytes_of("09 01"), hash_bytes(a), bytes_of("02 00 02 02 02 01 00")})},
      {"observe of everything", ObserveRequest{h, RangeSpec::all()}, cat({bytes_of("01"), hb, bytes_of("01 00")})},
      {"push of a raw blob: length in front", PushRequest{h, ChunkRangesSeq::from_ranges({ChunkRanges::all()})},
       cat({bytes_of("08 26"), hb, bytes_of("02 00 01 00 01 00")})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto bytes = row.request.to_stream_bytes();
    EXPECT_EQ(text_of(bytes), text_of(row.bytes));
    // stream_size() has to agree with the real encoding, including the length prefix of a push.
    EXPECT_EQ(row.request.stream_size(), bytes.size());
  }
  // One type byte, 32 hash bytes and 6 bytes of ranges make 39; the hash sequence has 4 bytes of
  // ranges and so 37.
  EXPECT_EQ(Request(GetRequest::from(HashAndFormat::raw(h))).to_stream_bytes().size(), 39u);
  EXPECT_EQ(Request(GetRequest::from(HashAndFormat::hash_seq(h))).to_stream_bytes().size(), 37u);
}

TEST(ProtocolRequest, GetFromContent) {
  const Hash h = Hash::make("x");
  auto raw = GetRequest::from(HashAndFormat::raw(h));
  EXPECT_TRUE(raw.ranges.is_blob());
  EXPECT_EQ(raw.ranges[0], ChunkRanges::all());
  EXPECT_TRUE(raw.ranges[1].is_empty());
  auto seq = GetRequest::from(HashAndFormat::hash_seq(h));
  EXPECT_FALSE(seq.ranges.is_blob());
  EXPECT_EQ(seq.ranges[0], ChunkRanges::all());
  // The last entry repeats without end, so even a very distant child is selected in full.
  EXPECT_EQ(seq.ranges[1000000], ChunkRanges::all());
}

// The compact form of every request reads back as itself; bytes after it are ignored.
TEST(ProtocolRequest, CompactRoundTrip) {
  const Hash h = Hash::make("h");
  const Request requests[] = {
      GetRequest::from(HashAndFormat::hash_seq(h)),
      GetManyRequest{{h, Hash::make("i")}, ChunkRangesSeq::from_ranges({ChunkRanges::all(), chunks(0, 1)})},
      ObserveRequest{h, RangeSpec(chunks(3, 9))},
      PushRequest{h, ChunkRangesSeq::from_ranges_infinite({chunks(1, 2)})},
  };
  for (const Request& r : requests) {
    auto bytes = compact::encode(r);
    // The type number doubles as the variant index at the front of the compact form.
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(r.type()));
    bytes.push_back(0xEE);
    auto back = compact::decode<Request>(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == r) << debug_string(r.type());
  }
  // Reserved and unknown indexes are no request.
  for (const char* bytes : {"02", "07", "0A", "80 01"}) {
    // "80 01" is the two-byte varint 128, so indexes longer than one byte are covered as well.
    auto r = compact::decode<Request>(bytes_of(bytes));
    EXPECT_FALSE(r) << bytes;
  }
}

TEST(ProtocolRequest, RequestTypeFromTheFirstByte) {
  // The reserved numbers up to 9 pass here, although decoding a whole request with such an index
  // fails, as 02 and 07 show above.
  for (unsigned b = 0; b < 256; ++b) {
    auto type = decode_request_type(static_cast<uint8_t>(b));
    if (b <= 9) {
      ASSERT_TRUE(type) << b;
      EXPECT_EQ(static_cast<unsigned>(*type), b);
    } else {
      ASSERT_FALSE(type) << b;
      // Bit 7 set: a varint that needs more than this one byte.
      EXPECT_EQ(type.error().kind(), b >= 0x80 ? CompactErrorKind::EndOfInput : CompactErrorKind::InvalidValue) << b;
    }
  }
}

// Runs `read_request` on a stream to which a concurrent writer sends `bytes` and finishes (or
// not). With `read_rest`, also gives what is left in the stream after the request.
struct Served {
  // A placeholder until the reader's result takes its place.
  io::Result<Request> request = io::fail(io::ErrorKind::Other, "not read");
  std::vector<uint8_t> left;
  // The writer's own result, which shows whether its sends failed after the reader gave up.
  io::Result<void> written;
};
Served serve(std::vector<uint8_t> bytes, bool finish = true, bool read_rest = false) {
  asio::io_context io;
  auto [client, server] = memory_stream_pair(io.get_executor());
  // The streams and bytes are passed as parameters because those are moved into the coroutine's
  // frame. Captures would stay in the temporary lambda, which is gone before the coroutine
  // finishes.
  auto writer = spawn(io, [](std::unique_ptr<SendStream> send, std::vector<uint8_t> bytes,
                             bool finish) -> asio::awaitable<io::Result<void>> {
    auto r = co_await test::send_in_pieces(*send, bytes, 64 * 1024);
    if (r && finish) r = co_await send->finish();
    co_return r;
  }(std::move(client.send), std::move(bytes), finish));
  // The reader owns its receiving end, so the stream is dropped once the request is read or
  // refused. A writer still sending then gets an error and does not wait forever.
  auto reader = spawn(io, [](std::unique_ptr<RecvStream> recv, bool read_rest) -> asio::awaitable<Served> {
    auto request = co_await read_request(*recv);
    std::vector<uint8_t> left;
    if (read_rest) {
      // One read of up to 1 MiB is enough for the few bytes that the push tests leave behind.
      auto rest = co_await recv->recv_bytes(1 << 20);
      if (rest) left = rest->to_vector();
    }
    co_return Served{std::move(request), std::move(left), {}};
  }(std::move(server.recv), read_rest));
  // Returns once both coroutines have finished, so the two results below are ready.
  io.run();
  Served out = reader.get();
  out.written = writer.get();
  return out;
}

TEST(ProtocolServe, ReadsEveryKindOfRequest) {
  const Hash h = Hash::make("served");
  // The list includes the edge cases: empty ranges, a get-many without hashes, and one that names
  // the same hash twice, which must keep its duplicate.
  const Request requests[] = {
      GetRequest::from(HashAndFormat::raw(h)),
      GetRequest{h, ChunkRangesSeq()},
      GetManyRequest{},
      GetManyRequest{{h, h, Hash::make("other")}, ChunkRangesSeq::from_ranges_infinite({chunks(0, 3)})},
      ObserveRequest{h, RangeSpec::all()},
      PushRequest{h, ChunkRangesSeq::from_ranges({ChunkRanges::all()})},
  };
  for (const Request& r : requests) {
    SCOPED_TRACE(debug_string(r.type()));
    auto served = serve(r.to_stream_bytes());
    ASSERT_TRUE(served.request) << served.request.error().report();
    EXPECT_TRUE(*served.request == r);
  }
}

TEST(ProtocolServe, RefusesBytesThatAreNoRequestType) {
  // 05, 02 and 07 are known type numbers without a request, 0A and FF lie outside the range, and
  // 80 is an unfinished varint; they share one error.
  for (const char* first : {"05", "0A", "80", "02", "07", "FF"}) {
    SCOPED_TRACE(first);
    // The 40 zero bytes make sure that the refusal is about the first byte and not about missing
    // input.
    auto served = serve(cat({bytes_of(first), std::vector<uint8_t>(40, 0)}));
    ASSERT_FALSE(served.request);
    EXPECT_EQ(served.request.error().kind(), io::ErrorKind::InvalidData);
    EXPECT_EQ(served.request.error().message(), "failed to deserialize request type");
  }
  // Without even a type byte the error is the end of the stream, not invalid data.
  auto empty = serve({});
  ASSERT_FALSE(empty.request);
  EXPECT_EQ(empty.request.error().kind(), io::ErrorKind::UnexpectedEof);
}

// The body may be followed by anything within the 1 MiB after the type byte; one byte more is
// refused, also when the requester keeps sending.
TEST(ProtocolServe, BodyLimit) {
  const GetRequest get = GetRequest::from(HashAndFormat::raw(Hash::make("limit")));
  auto bytes = Request(get).to_stream_bytes();

  auto one_more = serve(cat({bytes, bytes_of("AB")}));
  ASSERT_TRUE(one_more.request) << one_more.request.error().report();
  EXPECT_TRUE(*one_more.request == Request(get));

  auto padded = bytes;
  // The type byte does not count towards the limit, hence the extra 1.
  padded.resize(1 + kMaxMessageSize, 0);
  auto at_limit = serve(padded);
  ASSERT_TRUE(at_limit.request) << at_limit.request.error().report();
  EXPECT_TRUE(*at_limit.request == Request(get));

  padded.push_back(0);
  auto over = serve(padded);
  ASSERT_FALSE(over.request);
  EXPECT_EQ(over.request.error().kind(), io::ErrorKind::InvalidData);
  EXPECT_EQ(over.request.error().message(), "unexpected data");

  // A requester that keeps sending: refused after the limit, and its writes then fail.
  padded.resize(3 * kMaxMessageSize, 0);
  // The stream is not finished, so the refusal has to come from the limit; waiting for the end
  // would hang.
  auto flood = serve(padded, false);
  ASSERT_FALSE(flood.request);
  EXPECT_EQ(flood.request.error().message(), "unexpected data");
  // With 3 MiB to send and the receiver gone after the refusal, the writer cannot complete.
  EXPECT_FALSE(flood.written);

  // A body of the right length that does not decode carries the decoder's error.
  auto cut = serve(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20));
  ASSERT_FALSE(cut.request);
  EXPECT_EQ(cut.request.error().kind(), io::ErrorKind::InvalidData);
  // The cut leaves the type byte and 19 of the 32 hash bytes, so the decoder runs out inside the
  // hash.
  EXPECT_EQ(cut.request.error().report(), "invalid data: Hit the end of buffer, expected more data");
}

// A push is read by its length; what follows it is the pushed data, left in the stream.
TEST(ProtocolServe, PushIsReadByItsLength) {
  const PushRequest push{Hash::make("pushed"), ChunkRangesSeq::from_ranges({ChunkRanges::all()})};
  // The three bytes after the request stand for pushed data, and read_rest collects them.
  auto served = serve(cat({Request(push).to_stream_bytes(), bytes_of("01 02 03")}), true, true);
  ASSERT_TRUE(served.request) << served.request.error().report();
  EXPECT_TRUE(*served.request == Request(push));
  EXPECT_EQ(text_of(served.left), "01 02 03");

  // 1048577 announced: refused before any body byte is read.
  auto big = serve(bytes_of("08 81 80 40 01 02 03"), true, true);
  // The prefix 81 80 40 is 1 + 0 + 64 * 16384 = 1048577, one above the limit.
  ASSERT_FALSE(big.request);
  EXPECT_EQ(big.request.error().message(), "length prefix too large");
  // The prefix itself was consumed, but the three bytes behind it were not touched.
  EXPECT_EQ(text_of(big.left), "01 02 03");

  // Nine FF bytes carry 63 bits, so a tenth byte may add just bit 63; 02 would set bit 64.
  auto long_varint = serve(bytes_of("08 FF*9 02 00"));
  ASSERT_FALSE(long_varint.request);
  EXPECT_EQ(long_varint.request.error().message(), "Varint is too large for u64");
}

TEST(ObserveItem, BitfieldConversionsCopyBothFields) {
  // Not canonical on purpose: the conversions copy, they do not normalise.
  Bitfield b{5000, chunks(0, 4) | chunks(8, 9)};
  ObserveItem item = ObserveItem::from(b);
  EXPECT_EQ(item.size, 5000u);
  EXPECT_EQ(item.ranges, b.ranges);
  EXPECT_EQ(item.to_bitfield(), b);
  EXPECT_EQ(ObserveItem::from(Bitfield::empty()).to_bitfield(), Bitfield::empty());
}

TEST(ObserveItem, LengthPrefixedOnTheStream) {
  // An item writes its boundaries as they are, unlike the ranges of a request, which hold
  // distances.
  const ObserveItem first{5000, chunks(0, 4)};
  // An open-ended range has a single boundary, here 300, which takes a two-byte varint.
  const ObserveItem second{0, ChunkRanges::from(ChunkNum(300))};
  std::vector<uint8_t> bytes;
  first.encode_length_prefixed(bytes);
  // Size 5000 = 88 27, two boundaries 0 and 4.
  EXPECT_EQ(text_of(bytes), "05 88 27 02 00 04");
  // Appends to the same buffer, so the reader has to find the second item through the first one's
  // length.
  second.encode_length_prefixed(bytes);

  asio::io_context io;
  auto [a, b] = memory_stream_pair(io.get_executor());
  run(io, [](StreamPair& a, StreamPair& b, std::vector<uint8_t> bytes, ObserveItem first,
             ObserveItem second) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await a.send->send_bytes(Bytes(std::move(bytes))));
    EXPECT_TRUE(co_await a.send->finish());
    auto x = co_await read_length_prefixed<ObserveItem>(*b.recv, kMaxMessageSize);
    auto y = co_await read_length_prefixed<ObserveItem>(*b.recv, kMaxMessageSize);
    // The usual gtest ASSERT macros use a plain return, which a coroutine does not allow.
    KIVO_CO_ASSERT(x && y);
    EXPECT_EQ(*x, first);
    EXPECT_EQ(*y, second);
    auto end = co_await read_length_prefixed<ObserveItem>(*b.recv, kMaxMessageSize);
    KIVO_CO_ASSERT(!end);
    // A stream that ends between two items gives this kind, which is how a reader notices that no
    // more items follow.
    EXPECT_EQ(end.error().kind(), io::ErrorKind::UnexpectedEof);
  }(a, b, bytes, first, second));

  // Boundaries that do not increase are no item.
  EXPECT_FALSE(compact::decode<ObserveItem>(bytes_of("00 02 04 04")));
}

TEST(ProtocolRequest, GetManyCountBeyondTheInputFailsWithoutReserving) {
  // 2^40 hashes announced, 40 bytes present.
  auto r = compact::decode<GetManyRequest>(cat({bytes_of("80 80 80 80 80 20"), std::vector<uint8_t>(40, 1)}));
  ASSERT_FALSE(r);
  // The 40 bytes hold one hash of 32 and 8 bytes of the next. Reserving for the announced count
  // would ask for 2^40 * 32 bytes, or 32 TiB, before the shortage was noticed.
  EXPECT_EQ(r.error().kind(), CompactErrorKind::EndOfInput);
}

}  // namespace
}  // namespace kivo::blobs
