#include "blobs/src/api/store.hpp"

#include <variant>

#include "base/log/log.hpp"

namespace kivo::blobs::api {

namespace {

log::Target kLog{"oruk_blobs::api::blobs"};

// A reply that carries the store's own error (as its I/O error).
template <class T> RequestResult<T> from_reply(std::expected<io::Result<T>, rpc::RpcError> r) {
  if (!r) return std::unexpected(RequestError::from_rpc_error(std::move(r.error())));
  if (!*r) return std::unexpected(RequestError::from_io_error(std::move(r->error())));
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

asio::awaitable<std::expected<void, rpc::RpcError>> Store::shutdown() const {
  StoreClient client = client_;
  proto::ShutdownRequest req;
  auto reply = co_await client.rpc(std::move(req));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, rpc::RpcError>();
}

asio::awaitable<std::expected<void, rpc::RpcError>> Store::wait_idle() const {
  StoreClient client = client_;
  proto::WaitIdleRequest req;
  auto reply = co_await client.rpc(std::move(req));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, rpc::RpcError>();
}

asio::awaitable<RequestResult<void>> Store::sync_db() const {
  StoreClient client = client_;
  proto::SyncDbRequest req;
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<void>> Store::clear_protected() const {
  StoreClient client = client_;
  proto::ClearProtectedRequest req;
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<std::expected<mpsc::Receiver<io::Result<Hash>>, rpc::RpcError>> BlobsListProgress::stream() {
  StoreClient client = client_;
  proto::ListRequest req;
  co_return co_await client.server_streaming(std::move(req), 32);
}

asio::awaitable<RequestResult<std::vector<Hash>>> BlobsListProgress::hashes() {
  auto items = co_await stream();
  if (!items) co_return std::unexpected(RequestError::from_rpc_error(std::move(items.error())));
  std::vector<Hash> out;
  for (;;) {
    std::optional<io::Result<Hash>> item = co_await items->recv();
    if (!item) break;
    if (!*item) co_return std::unexpected(RequestError::from_io_error(std::move(item->error())));
    out.push_back(**item);
  }
  co_return out;
}

asio::awaitable<RequestResult<void>> Blobs::del(std::vector<Hash> hashes) const {
  StoreClient client = client_;
  proto::BlobDeleteRequest req{std::move(hashes), false};
  log::trace(kLog, "{}", proto::debug_string(req));
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<proto::BlobStatus>> Blobs::status(Hash hash) const {
  StoreClient client = client_;
  proto::BlobStatusRequest req{hash};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}

asio::awaitable<std::expected<Bytes, ExportTreeError>> Blobs::get_bytes(Hash hash) const {
  StoreClient client = client_;
  proto::ExportTreeRequest req{hash, ChunkRanges::all()};
  log::trace(kLog, "{}", proto::debug_string(req));
  auto items = co_await client.server_streaming(std::move(req), 32);
  if (!items) co_return std::unexpected(ExportTreeError::from_rpc_error(std::move(items.error())));
  std::vector<Bytes> leaves;
  for (;;) {
    std::optional<tree::EncodedItem> item = co_await items->recv();
    if (!item || std::holds_alternative<tree::EncodedDone>(*item)) break;
    if (auto* leaf = std::get_if<tree::Leaf>(&*item)) leaves.push_back(std::move(leaf->data));
    if (auto* error = std::get_if<tree::EncodeError>(&*item))
      co_return std::unexpected(ExportTreeError::from_encode_error(std::move(*error)));
  }
  if (leaves.size() == 1) co_return std::move(leaves[0]);
  std::vector<uint8_t> joined;
  for (const auto& leaf : leaves) joined.insert(joined.end(), leaf.begin(), leaf.end());
  co_return Bytes(std::move(joined));
}

asio::awaitable<std::expected<std::pair<mpsc::Sender<tree::TreeContentItem>, oneshot::Receiver<io::Result<void>>>,
                              rpc::RpcError>>
Blobs::import_tree(Hash hash, uint64_t size, size_t capacity) const {
  StoreClient client = client_;
  proto::ImportTreeRequest req{hash, size};
  log::trace(kLog, "{}", proto::debug_string(req));
  co_return co_await client.client_streaming(std::move(req), capacity);
}

asio::awaitable<RequestResult<std::vector<io::Result<proto::TagInfo>>>> Tags::list_with_opts(
    proto::ListTagsRequest req) const {
  StoreClient client = client_;
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}

asio::awaitable<RequestResult<std::vector<io::Result<proto::TagInfo>>>> Tags::list() const {
  proto::ListTagsRequest req;
  co_return co_await list_with_opts(std::move(req));
}

asio::awaitable<RequestResult<void>> Tags::set(Tag name, HashAndFormat value) const {
  StoreClient client = client_;
  proto::SetTagRequest req{std::move(name), value};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<uint64_t>> Tags::delete_range(std::optional<Tag> from, std::optional<Tag> to) const {
  StoreClient client = client_;
  proto::DeleteTagsRequest req{std::move(from), std::move(to)};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<void>> Tags::rename(Tag from, Tag to) const {
  StoreClient client = client_;
  proto::RenameTagRequest req{std::move(from), std::move(to)};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<Tag>> Tags::create(HashAndFormat value) const {
  StoreClient client = client_;
  proto::CreateTagRequest req{value};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_reply(std::move(reply));
}

asio::awaitable<RequestResult<std::vector<HashAndFormat>>> Tags::list_temp_tags() const {
  StoreClient client = client_;
  proto::ListTempTagsRequest req;
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}

asio::awaitable<RequestResult<TempTag>> Tags::create_temp_tag(Scope scope, HashAndFormat value) const {
  StoreClient client = client_;
  proto::CreateTempTagRequest req{scope, value};
  auto reply = co_await client.rpc(std::move(req));
  co_return from_plain(std::move(reply));
}

}  // namespace kivo::blobs::api
