#pragma once
// Taking a pushed root blob and, through a hash sequence, its children into the store, in index
// order, each read from the request stream as a verified stream (size, then the encoding of its
// ranges). Runs only where the event mask lets pushes through; every configuration of the
// programs refuses them before this is reached.
#include <expected>
#include <source_location>

#include <boost/asio/awaitable.hpp>

#include "base/error_enum.hpp"
#include "blobs/src/api/error.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/provider/stream_pair.hpp"

namespace kivo::blobs::provider {

enum class HandlePushErrorKind { ExportTree, InvalidHashSeq, Request };

constexpr ErrorVariant error_variant(HandlePushErrorKind kind) {
  switch (kind) {
    case HandlePushErrorKind::ExportTree: return ErrorVariant::transparent("ExportTree");
    case HandlePushErrorKind::InvalidHashSeq: return {"InvalidHashSeq", "Invalid hash sequence"};
    case HandlePushErrorKind::Request: return ErrorVariant::transparent("Request");
  }
  return ErrorVariant::transparent("Request");
}

class HandlePushError final : public ErrorEnum<HandlePushErrorKind> {
public:
  using Where = std::source_location;
  // The root could not be read back whole to find its children.
  static HandlePushError export_tree(api::ExportTreeError e, Where w = Where::current()) {
    return HandlePushError(HandlePushErrorKind::ExportTree, AnyError(std::move(e)), w);
  }
  static HandlePushError invalid_hash_seq(Where w = Where::current()) {
    return HandlePushError(HandlePushErrorKind::InvalidHashSeq, AnyError(), w);
  }
  // Importing a pushed blob failed (bad data, a stream cut short, the store).
  static HandlePushError request(api::RequestError e, Where w = Where::current()) {
    return HandlePushError(HandlePushErrorKind::Request, AnyError(std::move(e)), w);
  }

private:
  HandlePushError(HandlePushErrorKind kind, AnyError source, Where w) : ErrorEnum(kind, std::move(source), w) {}
};

asio::awaitable<std::expected<void, HandlePushError>> handle_push_impl(api::Store store, PushRequest request,
                                                                      ProgressReader& reader);

}  // namespace kivo::blobs::provider
