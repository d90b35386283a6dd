/*
 * Sends the store's operations as typed requests over its command channel and turns the replies
 * into results for the caller. Most public members hand the client and their arguments to a
 * coroutine, which builds the request, awaits the reply and flattens its layers of failure. Many
 * requests get a single reply; the blob listing reads a stream of hashes, and a tree import
 * returns a sender with a separate receiver for its outcome. Exports and observations opened
 * through the views are only prepared here and run when their progress object is consumed.
 */
#include "blobs/src/api/store.hpp"

#include <variant>

#include "base/log/log.hpp"

namespace kivo::blobs::api {

namespace {

log::Target kLog{"oruk_blobs::api::blobs"};

// A reply that carries the store's own error (as its I/O error).
template <class T> RequestResult<T> from_reply(std::expected<io::Result<T>, rpc::RpcError> r) {
  // The outer failure means that the channel lost the request or the reply, the inner one that the
  // store answered with an error. The inner result exists only once the outer check has passed.
  if (!r) return std::unexpected(RequestError::from_rpc_error(std::move(r.error())));
  if (!*r) return std::unexpected(RequestError::from_io_error(std::move(r->error())));
  // A void result has no value to move out; the empty braces build a success.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**r);
  }
}

// A reply that cannot carry an error.
template <class T> RequestResult<T> from_plain(std::expected<T, rpc::RpcError> r) {
  if (!r) return std::unexpected(RequestError::from_rpc_error(std::move(r.error())));
  return std::move(*r);
}

}  // namespace

namespace {

// The arrival of the reply is the whole answer, so the channel's error goes back as it is and not
// as a RequestError.
asio::awaitable<std::expected<void, rpc::RpcError>> store_shutdown(StoreClient client) {
  proto::ShutdownRequest req;
  auto reply = co_await client.rpc(std::move(req));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, rpc::RpcError>();
}

asio::awaitable<std::expected<void, rpc::RpcError>> store_wait_idle(StoreClient client) {
  proto::WaitIdleRequest req;
  auto reply = co_await client.rpc(std::move(req));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, rpc::RpcError>();
}

asio::awaitable<RequestResult<void>> store_sync_db(StoreClient client) {
  proto::SyncDbRequest req;
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<void>> store_clear_protected(StoreClient client) {
  proto::ClearProtectedRequest req;
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<std::expected<mpsc::Receiver<io::Result<Hash>>, rpc::RpcError>> list_stream(StoreClient client) {
  proto::ListRequest req;
  co_return co_await client.server_streaming(std::move(req), 32);
}

// Gathers the whole listing in memory. The stream's end is success, but an error item discards
// what was gathered: two hashes and then an error yield the error alone.
asio::awaitable<RequestResult<std::vector<Hash>>> list_hashes(StoreClient client) {
  auto starting = list_stream(std::move(client));
  auto items = co_await std::move(starting);
  if (!items) co_return std::unexpected(RequestError::from_rpc_error(std::move(items.error())));
  std::vector<Hash> out;
  for (;;) {
    auto next = items->recv();
    std::optional<io::Result<Hash>> item = co_await std::move(next);
    if (!item) break;
    if (!*item) co_return std::unexpected(RequestError::from_io_error(std::move(item->error())));
    out.push_back(**item);
  }
  co_return out;
}

asio::awaitable<RequestResult<void>> blobs_del(StoreClient client, std::vector<Hash> hashes) {
  proto::BlobDeleteRequest req{std::move(hashes), false};
  // Logged before the send, which moves the hashes out of the request.
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<proto::BlobStatus>> blobs_status(StoreClient client, Hash hash) {
  proto::BlobStatusRequest req{hash};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}

// Asks for all chunks, so the blob's size need not be known, and lets the export's progress object
// join the data.
asio::awaitable<std::expected<Bytes, ExportTreeError>> blobs_get_bytes(StoreClient client, Hash hash) {
  proto::ExportTreeRequest req{hash, ChunkRanges::all()};
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
  ExportTreeProgress progress(std::move(client), std::move(req), 32);
  auto reading = std::move(progress).data_to_bytes();
  co_return co_await std::move(reading);
}

// Success here means only that the channel is open. The import's own outcome comes later through
// the receiver, and the size goes on as given, so keeping it above 0 is up to the caller.
asio::awaitable<std::expected<std::pair<mpsc::Sender<tree::TreeContentItem>, oneshot::Receiver<io::Result<void>>>,
                              rpc::RpcError>> blobs_import_tree(StoreClient client, Hash hash, uint64_t size, size_t capacity) {
  proto::ImportTreeRequest req{hash, size};
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
  co_return co_await client.client_streaming(std::move(req), capacity);
}

// Failures stay in two layers: a broken channel fails the call, while an unreadable tag remains an
// error inside the vector and its neighbours are still returned. That is why from_plain is used.
asio::awaitable<RequestResult<std::vector<io::Result<proto::TagInfo>>>> tags_list_with_opts(StoreClient client, 
    proto::ListTagsRequest req) {
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}


asio::awaitable<RequestResult<void>> tags_set(StoreClient client, Tag name, HashAndFormat value) {
  proto::SetTagRequest req{std::move(name), value};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

// With tags a, b and c, a range from a to c removes a and b and yields 2; with both sides open
// every tag goes.
asio::awaitable<RequestResult<uint64_t>> tags_delete_range(StoreClient client, std::optional<Tag> from, std::optional<Tag> to) {
  proto::DeleteTagsRequest req{std::move(from), std::move(to)};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

// One request does the move, so no other caller's request can be queued in between, as it could
// with a set and a delete.
asio::awaitable<RequestResult<void>> tags_rename(StoreClient client, Tag from, Tag to) {
  proto::RenameTagRequest req{std::move(from), std::move(to)};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

// The request carries no name, so the caller learns it from the reply. If that reply is lost, the
// tag may exist although the call failed.
asio::awaitable<RequestResult<Tag>> tags_create(StoreClient client, HashAndFormat value) {
  proto::CreateTagRequest req{value};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<std::vector<HashAndFormat>>> tags_list_temp_tags(StoreClient client) {
  proto::ListTempTagsRequest req;
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}

// The tag itself travels in the reply, so a caller that throws the result away also gives up the
// protection.
asio::awaitable<RequestResult<TempTag>> tags_create_temp_tag(StoreClient client, Scope scope, HashAndFormat value) {
  proto::CreateTempTagRequest req{scope, value};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}


}  // namespace

asio::awaitable<std::expected<mpsc::Receiver<io::Result<Hash>>, rpc::RpcError>> BlobsListProgress::stream() {
  return list_stream(client_);
}
asio::awaitable<RequestResult<std::vector<Hash>>> BlobsListProgress::hashes() { return list_hashes(client_); }
// Depends on a default request selecting every tag; new defaults there would change this result.
asio::awaitable<RequestResult<std::vector<io::Result<proto::TagInfo>>>> Tags::list() const {
  return tags_list_with_opts(client_, proto::ListTagsRequest{});
}

// The members copy the client into the operation, which may outlive the view it came from.
asio::awaitable<std::expected<void, rpc::RpcError>> Store::shutdown() const { return store_shutdown(client_); }
asio::awaitable<std::expected<void, rpc::RpcError>> Store::wait_idle() const { return store_wait_idle(client_); }
asio::awaitable<RequestResult<void>> Store::sync_db() const { return store_sync_db(client_); }
asio::awaitable<RequestResult<void>> Store::clear_protected() const { return store_clear_protected(client_); }
// An asio awaitable starts only when awaited, so dropping it unawaited deletes nothing.
asio::awaitable<RequestResult<void>> Blobs::del(std::vector<Hash> hashes) const { return blobs_del(client_, std::move(hashes)); }
asio::awaitable<RequestResult<proto::BlobStatus>> Blobs::status(Hash hash) const { return blobs_status(client_, std::move(hash)); }
asio::awaitable<std::expected<Bytes, ExportTreeError>> Blobs::get_bytes(Hash hash) const { return blobs_get_bytes(client_, std::move(hash)); }
asio::awaitable<std::expected<std::pair<mpsc::Sender<tree::TreeContentItem>, oneshot::Receiver<io::Result<void>>>,
                              rpc::RpcError>> Blobs::import_tree(Hash hash, uint64_t size, size_t capacity) const { return blobs_import_tree(client_, std::move(hash), std::move(size), std::move(capacity)); }
ExportTreeProgress Blobs::export_tree_with_opts(proto::ExportTreeRequest request, size_t capacity) const {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(request); }));
  return ExportTreeProgress(client_, std::move(request), capacity);
}
ObserveProgress Blobs::observe_with_opts(proto::ObserveRequest request) const {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(request); }));
  return ObserveProgress(client_, request);
}
asio::awaitable<RequestResult<std::vector<io::Result<proto::TagInfo>>>> Tags::list_with_opts(
    proto::ListTagsRequest req) const { return tags_list_with_opts(client_, std::move(req)); }
asio::awaitable<RequestResult<void>> Tags::set(Tag name, HashAndFormat value) const { return tags_set(client_, std::move(name), std::move(value)); }
asio::awaitable<RequestResult<uint64_t>> Tags::delete_range(std::optional<Tag> from, std::optional<Tag> to) const { return tags_delete_range(client_, std::move(from), std::move(to)); }
// Both names have the same type, so a swapped pair compiles and moves the tag the wrong way.
asio::awaitable<RequestResult<void>> Tags::rename(Tag from, Tag to) const { return tags_rename(client_, std::move(from), std::move(to)); }
asio::awaitable<RequestResult<Tag>> Tags::create(HashAndFormat value) const { return tags_create(client_, std::move(value)); }
asio::awaitable<RequestResult<std::vector<HashAndFormat>>> Tags::list_temp_tags() const { return tags_list_temp_tags(client_); }
asio::awaitable<RequestResult<TempTag>> Tags::create_temp_tag(Scope scope, HashAndFormat value) const { return tags_create_temp_tag(client_, std::move(scope), std::move(value)); }

}  // namespace kivo::blobs::api
