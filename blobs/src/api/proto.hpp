#pragma once
// The store's request messages. Every store client call is one `proto::Command` on the store's
// command channel (capacity 100): the request, its reply channel (one-shot or a bounded stream),
// for uploads an update stream, and the caller's logging span. The command loop routes each kind;
// whoever handles a command owns its reply sender and answers the caller directly. Messages never
// leave the process, so nothing here has a byte form.
//
// Where the store answers with its `Error` (api/error.hpp), the reply carries that error's I/O
// error (`io::Result<T>`); the client wraps it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/range_set.hpp"
#include "base/rpc/rpc.hpp"
#include "blobs/src/api/bitfield.hpp"
#include "blobs/src/api/tags.hpp"
#include "blobs/src/hash.hpp"
#include "blobs/src/protocol/range_spec.hpp"
#include "blobs/src/store/fs/meta/proto.hpp"
#include "blobs/src/util/temp_tag.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::api::proto {

// The metadata task answers these two as they are.
using store::fs::meta::BlobStatus;
using store::fs::meta::TagInfo;

// "Global" for scope 0, else "Scope(7)".
std::string scope_debug(Scope scope);

// How a file is taken into the store, and how a blob is written out to a path.
enum class ImportMode : uint8_t { Copy = 0, TryReference = 1 };
enum class ExportMode : uint8_t { Copy = 0, TryReference = 1 };
std::string_view debug_name(ImportMode m);
std::string_view debug_name(ExportMode m);

// ---- items ----

// A batch's update stream: release one count of a content in the batch's scope, or nothing.
struct BatchDrop {
  HashAndFormat content;
};
struct BatchEmpty {};
using BatchResponse = std::variant<BatchDrop, BatchEmpty>;

// The data of a byte-stream import, buffer by buffer, then its end.
struct ImportBytesUpdate {
  Bytes data;
};
struct ImportBytesDone {};
using ImportByteStreamUpdate = std::variant<ImportBytesUpdate, ImportBytesDone>;

// The progress of an import; `Finished` or `Failed` is the last item.
namespace add_progress {
struct Copying {
  uint64_t bytes;
};
struct TotalSize {
  uint64_t bytes;
};
struct Copied {};
struct Hashing {
  uint64_t bytes;
};
struct Finished {
  TempTag tag;
};
struct Failed {
  io::Error error;
};
}  // namespace add_progress
using AddProgressItem = std::variant<add_progress::Copying, add_progress::TotalSize, add_progress::Copied,
                                     add_progress::Hashing, add_progress::Finished, add_progress::Failed>;

// The progress of an export to a path; `Finished` or `Failed` is the last item.
namespace export_progress {
struct TotalSize {
  uint64_t bytes;
};
struct Copying {
  uint64_t bytes;
};
struct Finished {};
struct Failed {
  io::Error error;
};
}  // namespace export_progress
using ExportProgressItem =
    std::variant<export_progress::TotalSize, export_progress::Copying, export_progress::Finished, export_progress::Failed>;

// The answer of a byte-range export: the size, the data, or the failure.
namespace export_ranges {
struct Size {
  uint64_t size;
};
using Data = tree::Leaf;
struct Failed {
  io::Error error;
};
}  // namespace export_ranges
using ExportRangesItem = std::variant<export_ranges::Size, export_ranges::Data, export_ranges::Failed>;

// ---- requests, in the order of `Command` ----

struct ListRequest {};
struct BatchRequest {};
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
};
struct ImportTreeRequest {
  Hash hash;
  uint64_t size = 0;  // never 0
};
struct ExportTreeRequest {
  Hash hash;
  ChunkRanges ranges;
};
struct ExportRangesRequest {
  Hash hash;
  RangeSet<uint64_t> ranges;  // byte ranges
};
struct ObserveRequest {
  Hash hash;
};
struct BlobStatusRequest {
  Hash hash;
};
struct ImportBytesRequest {
  Bytes data;
  BlobFormat format = BlobFormat::Raw;
  Scope scope;
};
struct ImportByteStreamRequest {
  BlobFormat format = BlobFormat::Raw;
  Scope scope;
};
struct ImportPathRequest {
  std::filesystem::path path;
  ImportMode mode = ImportMode::Copy;
  BlobFormat format = BlobFormat::Raw;
  Scope scope;
  // Threads the hashing of a large file may use at once (the hashing thread's included); the
  // importer sets it from how many of its imports run at the same time. 0 counts as 1.
  unsigned hash_threads = 1;
};
struct ExportPathRequest {
  Hash hash;
  ExportMode mode = ExportMode::Copy;
  std::filesystem::path target;
};
struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;  // included
  std::optional<Tag> to;    // excluded
};
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
};
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
};
struct RenameTagRequest {
  Tag from;
  Tag to;
};
struct CreateTagRequest {
  HashAndFormat value;
};
struct ListTempTagsRequest {};
struct CreateTempTagRequest {
  Scope scope;
  HashAndFormat value;
};
struct SyncDbRequest {};
struct WaitIdleRequest {};
struct ShutdownRequest {};
struct ClearProtectedRequest {};

// The debug forms of the requests: the type name and the fields in declaration order;
// `ImportBytesRequest` prints as "ImportBytes" with the number of bytes for `data`.
std::string debug_string(const ListRequest&);
std::string debug_string(const BatchRequest&);
std::string debug_string(const BlobDeleteRequest&);
std::string debug_string(const ImportTreeRequest&);
std::string debug_string(const ExportTreeRequest&);
std::string debug_string(const ExportRangesRequest&);
std::string debug_string(const ObserveRequest&);
std::string debug_string(const BlobStatusRequest&);
std::string debug_string(const ImportBytesRequest&);
std::string debug_string(const ImportByteStreamRequest&);
std::string debug_string(const ImportPathRequest&);
std::string debug_string(const ExportPathRequest&);
std::string debug_string(const ListTagsRequest&);
std::string debug_string(const SetTagRequest&);
std::string debug_string(const DeleteTagsRequest&);
std::string debug_string(const RenameTagRequest&);
std::string debug_string(const CreateTagRequest&);
std::string debug_string(const ListTempTagsRequest&);
std::string debug_string(const CreateTempTagRequest&);
std::string debug_string(const SyncDbRequest&);
std::string debug_string(const WaitIdleRequest&);
std::string debug_string(const ShutdownRequest&);
std::string debug_string(const ClearProtectedRequest&);

}  // namespace kivo::blobs::api::proto

// The channels of each request kind.
namespace kivo::rpc {
namespace detail_proto = kivo::blobs::api::proto;
#define KIVO_STORE_CHANNELS(Req, TxType, RxType) \
  template <> struct Channels<detail_proto::Req> { \
    using Tx = TxType;                            \
    using Rx = RxType;                            \
  }
KIVO_STORE_CHANNELS(ListRequest, mpsc::Sender<io::Result<kivo::blobs::Hash>>, NoReceiver);
KIVO_STORE_CHANNELS(BatchRequest, oneshot::Sender<kivo::blobs::Scope>, mpsc::Receiver<detail_proto::BatchResponse>);
KIVO_STORE_CHANNELS(BlobDeleteRequest, oneshot::Sender<io::Result<void>>, NoReceiver);
KIVO_STORE_CHANNELS(ImportTreeRequest, oneshot::Sender<io::Result<void>>, mpsc::Receiver<kivo::tree::TreeContentItem>);
KIVO_STORE_CHANNELS(ExportTreeRequest, mpsc::Sender<kivo::tree::EncodedItem>, NoReceiver);
KIVO_STORE_CHANNELS(ExportRangesRequest, mpsc::Sender<detail_proto::ExportRangesItem>, NoReceiver);
KIVO_STORE_CHANNELS(ObserveRequest, mpsc::Sender<kivo::blobs::Bitfield>, NoReceiver);
KIVO_STORE_CHANNELS(BlobStatusRequest, oneshot::Sender<detail_proto::BlobStatus>, NoReceiver);
KIVO_STORE_CHANNELS(ImportBytesRequest, mpsc::Sender<detail_proto::AddProgressItem>, NoReceiver);
KIVO_STORE_CHANNELS(ImportByteStreamRequest, mpsc::Sender<detail_proto::AddProgressItem>,
                    mpsc::Receiver<detail_proto::ImportByteStreamUpdate>);
KIVO_STORE_CHANNELS(ImportPathRequest, mpsc::Sender<detail_proto::AddProgressItem>, NoReceiver);
KIVO_STORE_CHANNELS(ExportPathRequest, mpsc::Sender<detail_proto::ExportProgressItem>, NoReceiver);
KIVO_STORE_CHANNELS(ListTagsRequest, oneshot::Sender<std::vector<io::Result<detail_proto::TagInfo>>>, NoReceiver);
KIVO_STORE_CHANNELS(SetTagRequest, oneshot::Sender<io::Result<void>>, NoReceiver);
KIVO_STORE_CHANNELS(DeleteTagsRequest, oneshot::Sender<io::Result<uint64_t>>, NoReceiver);
KIVO_STORE_CHANNELS(RenameTagRequest, oneshot::Sender<io::Result<void>>, NoReceiver);
KIVO_STORE_CHANNELS(CreateTagRequest, oneshot::Sender<io::Result<kivo::blobs::Tag>>, NoReceiver);
KIVO_STORE_CHANNELS(ListTempTagsRequest, oneshot::Sender<std::vector<kivo::blobs::HashAndFormat>>, NoReceiver);
KIVO_STORE_CHANNELS(CreateTempTagRequest, oneshot::Sender<kivo::blobs::TempTag>, NoReceiver);
KIVO_STORE_CHANNELS(SyncDbRequest, oneshot::Sender<io::Result<void>>, NoReceiver);
KIVO_STORE_CHANNELS(WaitIdleRequest, oneshot::Sender<std::monostate>, NoReceiver);
KIVO_STORE_CHANNELS(ShutdownRequest, oneshot::Sender<std::monostate>, NoReceiver);
KIVO_STORE_CHANNELS(ClearProtectedRequest, oneshot::Sender<io::Result<void>>, NoReceiver);
#undef KIVO_STORE_CHANNELS
}  // namespace kivo::rpc

namespace kivo::blobs::api::proto {

using rpc::Msg;

// One request with its channels and span, kinds in this order.
using Command = std::variant<Msg<ListRequest>, Msg<BatchRequest>, Msg<BlobDeleteRequest>, Msg<ImportTreeRequest>,
                             Msg<ExportTreeRequest>, Msg<ExportRangesRequest>, Msg<ObserveRequest>,
                             Msg<BlobStatusRequest>, Msg<ImportBytesRequest>, Msg<ImportByteStreamRequest>,
                             Msg<ImportPathRequest>, Msg<ExportPathRequest>, Msg<ListTagsRequest>,
                             Msg<SetTagRequest>, Msg<DeleteTagsRequest>, Msg<RenameTagRequest>,
                             Msg<CreateTagRequest>, Msg<ListTempTagsRequest>, Msg<CreateTempTagRequest>,
                             Msg<SyncDbRequest>, Msg<WaitIdleRequest>, Msg<ShutdownRequest>,
                             Msg<ClearProtectedRequest>>;

// The span of whatever command it is.
inline log::Span parent_span(const Command& cmd) {
  return std::visit([](const auto& m) { return m.span; }, cmd);
}

// The request's debug form.
inline std::string debug_string(const Command& cmd) {
  return std::visit([](const auto& m) { return debug_string(m.inner); }, cmd);
}

}  // namespace kivo::blobs::api::proto
