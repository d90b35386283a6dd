#pragma once
// The requests of the blob protocol. Each request travels on its own bidirectional stream that
// the requester opens: it writes one request (a type byte, then the body; a push body has its
// length in front) and finishes its side; the serving side answers on the same stream and the
// stream carries nothing else.
//
//   type  request   body on the stream
//   0     Get       GetRequest
//   1     Observe   ObserveRequest
//   2..7  reserved  none; refused by the serving side
//   8     Push      varint length, then PushRequest
//   9     GetMany   GetManyRequest
//
// Get and GetMany are answered with the blobs in the verified-stream wire form (an 8-byte size,
// then parents and leaves; tree/src/io/items.hpp), Observe with length-prefixed `ObserveItem`s
// (protocol/observe.hpp). No encoded request is larger than `kMaxMessageSize`.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

#include "blobs/src/hash.hpp"
#include "blobs/src/protocol/range_spec.hpp"
#include "blobs/src/util/compact.hpp"

namespace kivo::blobs {

// The application protocol identifier (ALPN) of connections of the blob protocol.
inline constexpr std::string_view kAlpn = "/oruk-bytes/4";

// The largest encoded request, type byte included, that a requester sends, and the largest body
// (after the type byte) that the serving side reads: 1 MiB.
inline constexpr size_t kMaxMessageSize = 1024 * 1024;

// The first byte of every request: the index of the request's variant. Values 2 to 7 decode but
// name no request that is served.
enum class RequestType : uint8_t {
  Get = 0,
  Observe = 1,
  Reserved2 = 2,
  Reserved3 = 3,
  Reserved4 = 4,
  Reserved5 = 5,
  Reserved6 = 6,
  Reserved7 = 7,
  Push = 8,
  GetMany = 9,
};

// "Get", "Observe", "Push", "GetMany", "Reserved2" ...
std::string_view debug_string(RequestType type);

// The type in the first byte of a request: the byte read as a one-byte varint index. A byte with
// bit 7 set (a varint that would need more bytes) is `EndOfInput`, a value of 10 or more
// `InvalidValue`.
CompactResult<RequestType> decode_request_type(uint8_t byte);

// Index 0 of `ranges` is the blob `hash`; index k >= 1 is child k - 1 of that blob read as a hash
// sequence.
struct GetRequest {
  Hash hash;
  ChunkRangesSeq ranges;

  // The whole content: for `Raw` every chunk of the blob and nothing else ([(0, all), (1, empty)]);
  // for `HashSeq` every chunk of the root and of every child ([(0, all)]).
  static GetRequest from(const HashAndFormat& content);
  // Every chunk of one blob, no children.
  static GetRequest blob(const Hash& hash) { return from(HashAndFormat::raw(hash)); }

  void write_compact(compact::Writer& w) const;
  static CompactResult<GetRequest> read_compact(compact::Reader& r);
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// Index i of `ranges` is `hashes[i]`; there are no children, and indexes at or past the end of
// `hashes` mean nothing.
struct GetManyRequest {
  std::vector<Hash> hashes;
  ChunkRangesSeq ranges;

  void write_compact(compact::Writer& w) const;
  static CompactResult<GetManyRequest> read_compact(compact::Reader& r);
  friend bool operator==(const GetManyRequest&, const GetManyRequest&) = default;
};

// Announces blobs that follow on the same stream; ranges as for a get. Served by nobody in this
// system: the serving side refuses pushes.
struct PushRequest {
  Hash hash;
  ChunkRangesSeq ranges;

  void write_compact(compact::Writer& w) const;
  static CompactResult<PushRequest> read_compact(compact::Reader& r);
  friend bool operator==(const PushRequest&, const PushRequest&) = default;
};

// The chunk ranges of `hash` that the observer is interested in.
struct ObserveRequest {
  Hash hash;
  RangeSpec ranges;

  void write_compact(compact::Writer& w) const;
  static CompactResult<ObserveRequest> read_compact(compact::Reader& r);
  friend bool operator==(const ObserveRequest&, const ObserveRequest&) = default;
};

// One request of any kind.
class Request {
public:
  using Value = std::variant<GetRequest, ObserveRequest, PushRequest, GetManyRequest>;

  Request(GetRequest r) : value_(std::move(r)) {}
  Request(ObserveRequest r) : value_(std::move(r)) {}
  Request(PushRequest r) : value_(std::move(r)) {}
  Request(GetManyRequest r) : value_(std::move(r)) {}

  RequestType type() const;
  const Value& value() const { return value_; }
  Value& value() { return value_; }
  Value into_value() && { return std::move(value_); }

  // The bytes written to the stream: the type byte, then the body (a push body with its length
  // in front as a varint).
  std::vector<uint8_t> to_stream_bytes() const;
  // Their number, by a counting pass: check the limit before encoding a huge request.
  size_t stream_size() const;

  // The compact form: the variant index, then the body (no length in front of a push body).
  void write_compact(compact::Writer& w) const;
  static CompactResult<Request> read_compact(compact::Reader& r);

  friend bool operator==(const Request&, const Request&) = default;

private:
  Value value_;
};

}  // namespace kivo::blobs
