#pragma once
// Answering get and get-many requests from the store: for every blob the request asks something
// of, in request order, its 8-byte little-endian size and then the verified encoding of the
// requested chunk ranges (pre-order parent pairs and leaves), as the store's export produces
// them. Nothing else is written; the caller ends the stream.
#include <cstdint>
#include <expected>
#include <source_location>

#include <boost/asio/awaitable.hpp>

#include "base/error_enum.hpp"
#include "blobs/src/api/error.hpp"
#include "blobs/src/api/store.hpp"
#include "blobs/src/protocol/request.hpp"
#include "blobs/src/provider/stream_pair.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::provider {

enum class HandleGetErrorKind { ExportTree, InvalidHashSeq };

constexpr ErrorVariant error_variant(HandleGetErrorKind kind) {
  switch (kind) {
    case HandleGetErrorKind::ExportTree: return ErrorVariant::transparent("ExportTree");
    case HandleGetErrorKind::InvalidHashSeq: return {"InvalidHashSeq", "Invalid hash sequence"};
  }
  return ErrorVariant::transparent("ExportTree");
}

// A get failed: the export or the write of a blob (`ExportTree`, with the export's error), or the
// root, read because a child was asked for, is no hash sequence.
class HandleGetError final : public ErrorEnum<HandleGetErrorKind> {
public:
  using Where = std::source_location;
  static HandleGetError export_tree(api::ExportTreeError e, Where w = Where::current()) {
    return HandleGetError(HandleGetErrorKind::ExportTree, AnyError(std::move(e)), w);
  }
  static HandleGetError invalid_hash_seq(Where w = Where::current()) {
    return HandleGetError(HandleGetErrorKind::InvalidHashSeq, AnyError(), w);
  }
  // The export's error of `ExportTree`; null otherwise.
  const api::ExportTreeError* export_error() const {
    return dynamic_cast<const api::ExportTreeError*>(any_source().get());
  }

private:
  HandleGetError(HandleGetErrorKind kind, AnyError source, Where w) : ErrorEnum(kind, std::move(source), w) {}
};

enum class HandleGetManyErrorKind { ExportTree };

constexpr ErrorVariant error_variant(HandleGetManyErrorKind) { return ErrorVariant::transparent("ExportTree"); }

class HandleGetManyError final : public ErrorEnum<HandleGetManyErrorKind> {
public:
  using Where = std::source_location;
  static HandleGetManyError export_tree(api::ExportTreeError e, Where w = Where::current()) {
    return HandleGetManyError(HandleGetManyErrorKind::ExportTree, AnyError(std::move(e)), w);
  }
  const api::ExportTreeError* export_error() const {
    return dynamic_cast<const api::ExportTreeError*>(any_source().get());
  }

private:
  HandleGetManyError(HandleGetManyErrorKind kind, AnyError source, Where w)
      : ErrorEnum(kind, std::move(source), w) {}
};

// True when the store's export failed because the stored data no longer matches its hash: a
// leaf or parent that fails its check, or data that ends before the blob's size (a file shared in
// place that was changed or cut short since it was fingerprinted).
bool data_changed(const tree::EncodeError& e);

// Index 0 of the ranges is the root, index k child k - 1 of the root read as a hash sequence
// (read and parsed once, only when a child is asked for). Stops without error at the first child
// index past the end of the sequence.
asio::awaitable<std::expected<void, HandleGetError>> handle_get_impl(api::Store store, GetRequest request,
                                                                    ProgressWriter& writer);
// Each hash in list order with the ranges of its position; hashes whose ranges are empty are
// skipped.
asio::awaitable<std::expected<void, HandleGetManyError>> handle_get_many_impl(api::Store store, GetManyRequest request,
                                                                             ProgressWriter& writer);
// One blob: its size and the verified encoding of `ranges`, reported to the writer's tracker as
// blob `index`. An export that ends before its done item fails (the blob would be cut short).
asio::awaitable<std::expected<void, api::ExportTreeError>> send_blob(api::Store store, uint64_t index, Hash hash,
                                                                    ChunkRanges ranges, ProgressWriter& writer);

}  // namespace kivo::blobs::provider
