#pragma once
// The serving side's reading of the one request on an accepted bidirectional stream.
#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/util/stream.hpp"

namespace kivo::blobs {

// Reads and decodes the request at the start of `recv`:
// 1. one byte, the `RequestType`; a byte that is no type, or a reserved type 2 to 7, fails with
//    InvalidData "failed to deserialize request type"; an end before it is UnexpectedEof;
// 2. Get, Observe, GetMany: the rest of the stream, at most `kMaxMessageSize` bytes, then the end
//    of the stream ("unexpected data" when more follows), then the body decoded from those bytes
//    (bytes after the body are ignored);
// 3. Push: a length-prefixed body of at most `kMaxMessageSize` bytes ("Varint is too large for
//    u64", "length prefix too large"); the pushed blobs follow on the stream and are left there.
// A body that does not decode fails with InvalidData carrying the decoder's error; read failures
// of the stream are returned unchanged. On failure the stream is not answered; the caller
// decides how to close it. `recv` must outlive the returned awaitable.
asio::awaitable<io::Result<Request>> read_request(RecvStream& recv);

}  // namespace kivo::blobs
