#pragma once
// `ExportProgress`: an export of a blob to a file path, prepared but not sent; `finish` sends it
// and waits for the end.
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "blobs/src/api/store.hpp"

namespace kivo::blobs::api {

class ExportProgress {
public:
  ExportProgress(StoreClient client, proto::ExportPathRequest req) : client_(std::move(client)), req_(std::move(req)) {}

  // Sends the request (reply capacity 32) and returns the exported size once the store reports
  // `Finished`. The store's `Failed` is returned as its error; `Finished` without a size before
  // it, or the end of the stream before `Finished`, is "unexpected end of stream" (kind Other).
  asio::awaitable<RequestResult<uint64_t>> finish() &&;

private:
  StoreClient client_;
  proto::ExportPathRequest req_;
};

}  // namespace kivo::blobs::api
