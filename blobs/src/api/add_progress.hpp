#pragma once
// `AddProgress`: an import into the store (bytes or a file), prepared but not sent. Consumed once:
// as the stream of its `AddProgressItem` values, or for its temporary tag alone. Nothing reaches
// the store until one of them runs, so a progress object dropped unused costs the store nothing.
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "blobs/src/api/store.hpp"

namespace kivo::blobs::api {

class AddProgress {
public:
  using Request = std::variant<proto::ImportBytesRequest, proto::ImportPathRequest>;

  AddProgress(StoreClient client, Request req) : client_(std::move(client)), req_(std::move(req)) {}

  // Sends the request (reply capacity 32) and returns the store's items unchanged, in order: the
  // stream ends when the store closes it, normally after `Finished` or `Failed`. A request that
  // cannot be sent (the store has stopped) gives a stream of one `Failed` item.
  asio::awaitable<mpsc::Receiver<proto::AddProgressItem>> stream() &&;

  // Reads the items up to `Finished` and returns its tag. `Failed` is returned as the store's
  // error; a stream that ends without either is "unexpected end of stream" (kind Other). The
  // rest of the stream is dropped.
  asio::awaitable<RequestResult<TempTag>> temp_tag() &&;

private:
  StoreClient client_;
  Request req_;
};

}  // namespace kivo::blobs::api
