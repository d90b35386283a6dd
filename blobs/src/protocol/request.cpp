/*
 * Converts requests between their in-memory types and bytes. Each body type writes its fields in a
 * fixed order and reads them back in that order, stopping at the first error. `Request` holds one
 * body in a variant and adds the type number in two ways: `write_compact` and `read_compact`
 * handle a plain compact value, while `to_stream_bytes` builds what `read_request` takes from a
 * stream. Both reuse the body writers, so the two forms differ only in framing.
 */
#include "blobs/src/protocol/request.hpp"

#include <algorithm>

namespace kivo::blobs {

std::string_view debug_string(RequestType type) {
  switch (type) {
    case RequestType::Get: return "Get";
    case RequestType::Observe: return "Observe";
    case RequestType::Reserved2: return "Reserved2";
    case RequestType::Reserved3: return "Reserved3";
    case RequestType::Reserved4: return "Reserved4";
    case RequestType::Reserved5: return "Reserved5";
    case RequestType::Reserved6: return "Reserved6";
    case RequestType::Reserved7: return "Reserved7";
    case RequestType::Push: return "Push";
    case RequestType::GetMany: return "GetMany";
  }
  return "Unknown";
}

// The reader holds exactly one byte, so a number whose encoding needs a second one fails as a
// decode error before the range check.
CompactResult<RequestType> decode_request_type(uint8_t byte) {
  KIVO_COMPACT_TRY(uint32_t index, compact::Reader(std::span<const uint8_t>(&byte, 1)).u32());
  if (index > static_cast<uint32_t>(RequestType::GetMany))
    return std::unexpected(CompactError::invalid_value("unknown request type"));
  return static_cast<RequestType>(index);
}

// A hash sequence gets the single entry (0, all), which holds for every index, so the root and all
// children are wanted. Any other format gets (0, all), (1, empty), which stops after the root and
// makes `is_blob` true.
GetRequest GetRequest::from(const HashAndFormat& content) {
  if (content.format == BlobFormat::HashSeq)
    return {content.hash, ChunkRangesSeq::from_ranges_infinite({ChunkRanges::all()})};
  return {content.hash, ChunkRangesSeq::from_ranges({ChunkRanges::all()})};
}

void GetRequest::write_compact(compact::Writer& w) const {
  hash.write_compact(w);
  ranges.write_compact(w);
}

CompactResult<GetRequest> GetRequest::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(Hash hash, Hash::read_compact(r));
  KIVO_COMPACT_TRY(ChunkRangesSeq ranges, ChunkRangesSeq::read_compact(r));
  return GetRequest{hash, std::move(ranges)};
}

void GetManyRequest::write_compact(compact::Writer& w) const {
  // The count goes first because the hashes have no end marker; the reader needs it to find where
  // the ranges begin.
  w.seq_count(hashes.size());
  for (const Hash& h : hashes) h.write_compact(w);
  ranges.write_compact(w);
}

CompactResult<GetManyRequest> GetManyRequest::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(uint64_t count, r.seq_count());
  GetManyRequest out;
  // Room only for the hashes whose 32 bytes are actually there.
  out.hashes.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / Hash::kSize)));
  // A count of 1000 with 64 bytes left reserves room for 2 hashes, and the third read fails here.
  for (uint64_t i = 0; i < count; ++i) {
    KIVO_COMPACT_TRY(Hash h, Hash::read_compact(r));
    out.hashes.push_back(h);
  }
  KIVO_COMPACT_TRY(out.ranges, ChunkRangesSeq::read_compact(r));
  return out;
}

void PushRequest::write_compact(compact::Writer& w) const {
  hash.write_compact(w);
  ranges.write_compact(w);
}

CompactResult<PushRequest> PushRequest::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(Hash hash, Hash::read_compact(r));
  KIVO_COMPACT_TRY(ChunkRangesSeq ranges, ChunkRangesSeq::read_compact(r));
  return PushRequest{hash, std::move(ranges)};
}

void ObserveRequest::write_compact(compact::Writer& w) const {
  hash.write_compact(w);
  ranges.write_compact(w);
}

CompactResult<ObserveRequest> ObserveRequest::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(Hash hash, Hash::read_compact(r));
  // The spec stays as raw deltas, so odd boundary lists are accepted here and only get their
  // meaning in `to_chunk_ranges`.
  KIVO_COMPACT_TRY(RangeSpec ranges, RangeSpec::read_compact(r));
  return ObserveRequest{hash, std::move(ranges)};
}

// The case numbers are positions in the variant, not wire numbers; reordering its alternatives
// means changing this switch too.
RequestType Request::type() const {
  switch (value_.index()) {
    case 0: return RequestType::Get;
    case 1: return RequestType::Observe;
    case 2: return RequestType::Push;
    default: return RequestType::GetMany;
  }
}

// Push gets no length prefix in this form, so these bytes are not interchangeable with
// `to_stream_bytes`.
void Request::write_compact(compact::Writer& w) const {
  w.enum_index(static_cast<uint32_t>(type()));
  std::visit([&](const auto& body) { body.write_compact(w); }, value_);
}

CompactResult<Request> Request::read_compact(compact::Reader& r) {
  KIVO_COMPACT_TRY(uint32_t index, r.enum_index());
  switch (index) {
    case static_cast<uint32_t>(RequestType::Get): {
      KIVO_COMPACT_TRY(GetRequest body, GetRequest::read_compact(r));
      return Request(std::move(body));
    }
    case static_cast<uint32_t>(RequestType::Observe): {
      KIVO_COMPACT_TRY(ObserveRequest body, ObserveRequest::read_compact(r));
      return Request(std::move(body));
    }
    case static_cast<uint32_t>(RequestType::Push): {
      KIVO_COMPACT_TRY(PushRequest body, PushRequest::read_compact(r));
      return Request(std::move(body));
    }
    case static_cast<uint32_t>(RequestType::GetMany): {
      KIVO_COMPACT_TRY(GetManyRequest body, GetManyRequest::read_compact(r));
      return Request(std::move(body));
    }
    default: return std::unexpected(CompactError::invalid_value("unknown request type"));
  }
}

std::vector<uint8_t> Request::to_stream_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(stream_size());
  out.push_back(static_cast<uint8_t>(type()));
  // Must match `read_request`, which expects a length before a push body and takes the other
  // bodies up to the end of the stream.
  if (auto* push = std::get_if<PushRequest>(&value_)) {
    compact::encode_length_prefixed(*push, out);
  } else {
    compact::BufferWriter<std::vector<uint8_t>> w(out);
    std::visit([&](const auto& body) { body.write_compact(w); }, value_);
  }
  return out;
}

size_t Request::stream_size() const {
  // Runs the real body writer against a counter, so the size follows any change in the encoding. A
  // push body of 40 bytes with a one-byte prefix gives 1 + 1 + 40 = 42; a get body of 40 gives 41.
  compact::SizeCounter body;
  std::visit([&](const auto& b) { b.write_compact(body); }, value_);
  size_t prefix = type() == RequestType::Push ? compact::varint_size(body.size()) : 0;
  return 1 + prefix + body.size();
}

}  // namespace kivo::blobs
