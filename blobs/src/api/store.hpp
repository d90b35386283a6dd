#pragma once
// `Store`: the handle through which everything talks to a blob store. It holds only the request
// client of the store's command channel; copies are further handles onto the same store. The
// operations are grouped in views of the same client, which cost nothing to take: `Blobs` (blob
// listing, deletion and reads), `Tags` (named tags and temporary tags) and `Remote` (downloads
// into the store, remote.hpp).
//
// Every operation sends one request (waiting while 100 are queued) and fails at once, with the
// channel's send failure, when the store has stopped. Any task on any thread may call them.
// The store keeps running while any handle of it exists; dropping the last one stops it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/bytes.hpp"
#include "base/rpc/rpc.hpp"
#include "blobs/src/api/error.hpp"
#include "blobs/src/api/export_tree.hpp"
#include "blobs/src/api/observe.hpp"
#include "blobs/src/api/proto.hpp"
#include "blobs/src/util/stream.hpp"

namespace kivo::blobs::api {

using StoreClient = rpc::Client<proto::Command>;

template <class T> using RequestResult = std::expected<T, RequestError>;

class Blobs;
class Tags;
class Remote;        // remote.hpp
class AddProgress;     // add_progress.hpp
class ExportProgress;  // export_progress.hpp

class Store {
public:
  explicit Store(StoreClient client) : client_(std::move(client)) {}

  Blobs blobs() const;
  Tags tags() const;
  // The download view (remote.hpp).
  Remote remote() const;
  const StoreClient& client() const { return client_; }

  // Makes the store's workers save their state and then its metadata task close the database;
  // returns once it is closed. The store's other tasks keep running until every handle is
  // dropped; requests that need the database fail from now on. Fails with the send kind when the
  // store has already stopped, with the one-shot receive kind when the reply was lost.
  asio::awaitable<std::expected<void, rpc::RpcError>> shutdown() const;

  // Returns once no import, listing, batch or per-blob worker of the store is running.
  asio::awaitable<std::expected<void, rpc::RpcError>> wait_idle() const;
  // Returns once every database write sent before it is committed.
  asio::awaitable<RequestResult<void>> sync_db() const;
  // Lets blobs written since the last call be deleted again (see `Blobs::del`).
  asio::awaitable<RequestResult<void>> clear_protected() const;

  // "Store { client: .. }"
  std::string debug_string() const { return "Store { client: .. }"; }

private:
  StoreClient client_;
};

// The listing of a store's blobs, prepared: nothing is sent until `stream` is called.
class BlobsListProgress {
public:
  explicit BlobsListProgress(StoreClient client) : client_(std::move(client)) {}
  // Sends the request; the stream yields each stored blob's hash (complete and partial alike) in
  // ascending order, or an error item where the store failed to read, and ends after the last.
  asio::awaitable<std::expected<mpsc::Receiver<io::Result<Hash>>, rpc::RpcError>> stream();
  // Reads the whole stream: the hashes, or the first error (an error item as `Inner`).
  asio::awaitable<RequestResult<std::vector<Hash>>> hashes();

private:
  StoreClient client_;
};

class Blobs {
public:
  explicit Blobs(StoreClient client) : client_(std::move(client)) {}

  BlobsListProgress list() const { return BlobsListProgress(client_); }
  // Deletes the entries of `hashes` (and queues their files for deletion), except blobs written
  // since the last `Store::clear_protected`.
  asio::awaitable<RequestResult<void>> del(std::vector<Hash> hashes) const;
  // Whether the store has the blob, and how much of it.
  asio::awaitable<RequestResult<proto::BlobStatus>> status(Hash hash) const;
  // The whole blob through a verified-stream export of all its chunks. A blob the store lacks, or
  // a gap or damage in a partial one, ends it with the export's error, and an export that ends
  // without its done item (a partial blob whose size is unknown yet) fails too; no partial data
  // is returned.
  asio::awaitable<std::expected<Bytes, ExportTreeError>> get_bytes(Hash hash) const;
  // Starts a verified-stream import of a blob of `size` bytes (never 0): the sender takes
  // verified items (at most `capacity` pending); the reply comes once the sender is dropped and
  // everything received is stored.
  asio::awaitable<std::expected<std::pair<mpsc::Sender<tree::TreeContentItem>, oneshot::Receiver<io::Result<void>>>,
                                rpc::RpcError>>
  import_tree(Hash hash, uint64_t size, size_t capacity) const;
  // Reads a blob's verified stream from `stream` (its 8-byte little-endian size, then the items of
  // `ranges`), checks every item against `hash` and imports the verified ones. On success the
  // stream stands right after the blob's data. A size of 0 is only valid for the empty blob
  // (nothing else is read or stored); any other hash fails with "invalid size for hash". The
  // store's failure comes first, then the stream's (a break-off, a corrupt item).
  asio::awaitable<RequestResult<void>> import_tree_reader(Hash hash, ChunkRanges ranges, RecvStream& stream) const;
  // A verified-stream export of `request.ranges` of the blob, prepared; `capacity` items in flight.
  ExportTreeProgress export_tree_with_opts(proto::ExportTreeRequest request, size_t capacity) const;
  // An observation of the blob's bitfield, prepared.
  ObserveProgress observe_with_opts(proto::ObserveRequest request) const;

  // Imports `req.data` (see `AddProgress`); nothing is sent before the progress is consumed.
  AddProgress add_bytes_impl(proto::ImportBytesRequest req) const;
  // Imports the file `req.path` (absolute) with its mode, format and scope.
  AddProgress add_path_with_opts_impl(proto::ImportPathRequest req) const;
  // Exports the blob `req.hash` to the absolute path `req.target` (see `ExportProgress`).
  ExportProgress export_with_opts(proto::ExportPathRequest req) const;

private:
  StoreClient client_;
};

class Tags {
public:
  explicit Tags(StoreClient client) : client_(std::move(client)) {}

  // The tags from `from` (included) to `to` (excluded) in byte order, of the formats selected;
  // an entry the store failed to read is an error item in its place.
  asio::awaitable<RequestResult<std::vector<io::Result<proto::TagInfo>>>> list_with_opts(proto::ListTagsRequest req) const;
  // Every tag.
  asio::awaitable<RequestResult<std::vector<io::Result<proto::TagInfo>>>> list() const;
  // Points `name` at `value`, replacing what it named before.
  asio::awaitable<RequestResult<void>> set(Tag name, HashAndFormat value) const;
  // Removes the tags in [from, to) (an open side is unbounded); returns how many went.
  asio::awaitable<RequestResult<uint64_t>> delete_range(std::optional<Tag> from, std::optional<Tag> to) const;
  // Moves the value of `from` to `to`; "tag not found" (NotFound) when `from` does not exist.
  asio::awaitable<RequestResult<void>> rename(Tag from, Tag to) const;
  // A new automatic tag ("auto-<UTC time>") for `value`.
  asio::awaitable<RequestResult<Tag>> create(HashAndFormat value) const;

  // The contents every live temporary tag of the store protects, of all scopes.
  asio::awaitable<RequestResult<std::vector<HashAndFormat>>> list_temp_tags() const;
  // A temporary tag for `value` counted in `scope`; dropping it releases the protection.
  asio::awaitable<RequestResult<TempTag>> create_temp_tag(Scope scope, HashAndFormat value) const;

private:
  StoreClient client_;
};

inline Blobs Store::blobs() const { return Blobs(client_); }
inline Tags Store::tags() const { return Tags(client_); }

}  // namespace kivo::blobs::api
