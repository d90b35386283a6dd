#include "blobs/src/api/export_progress.hpp"

#include <optional>

#include "base/log/log.hpp"

// Every co_await is a statement of its own with its operands built beforehand: g++ 12 destroys
// temporaries inside a co_await expression twice.

namespace kivo::blobs::api {

namespace {

log::Target kLog{"oruk_blobs::api::blobs"};

RequestError unexpected_end() { return RequestError::from_io_error(io::Error::other("unexpected end of stream")); }

}  // namespace

ExportProgress Blobs::export_with_opts(proto::ExportPathRequest req) const {
  log::trace(kLog, "{}", log::lazy([&] { return proto::debug_string(req); }));
  return ExportProgress(client_, std::move(req));
}

// Takes the progress object's state by value: the object may have been a temporary.
static asio::awaitable<RequestResult<uint64_t>> export_finish(StoreClient client, proto::ExportPathRequest req) {
  auto starting = client.server_streaming(std::move(req), 32);
  auto items = co_await std::move(starting);
  if (!items) co_return std::unexpected(RequestError::from_rpc_error(std::move(items.error())));
  std::optional<uint64_t> size;
  for (;;) {
    auto next = items->recv();
    std::optional<proto::ExportProgressItem> item = co_await std::move(next);
    if (!item) co_return std::unexpected(unexpected_end());
    if (const auto* total = std::get_if<proto::export_progress::TotalSize>(&*item)) {
      size = total->bytes;
    } else if (std::holds_alternative<proto::export_progress::Finished>(*item)) {
      if (!size) co_return std::unexpected(unexpected_end());
      co_return *size;
    } else if (auto* failed = std::get_if<proto::export_progress::Failed>(&*item)) {
      co_return std::unexpected(RequestError::from_io_error(std::move(failed->error)));
    }
  }
}

asio::awaitable<RequestResult<uint64_t>> ExportProgress::finish() && {
  return export_finish(std::move(client_), std::move(req_));
}

}  // namespace kivo::blobs::api
