#pragma once
// `ChunkTreeSender`: the encoder's sink of a verified-stream export: forwards every item unchanged
// into the requester's bounded channel, waiting for room. Its error is the gone receiver, as an
// I/O error of kind BrokenPipe.
#include <expected>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/mpsc.hpp"
#include "base/error.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::store::util {

class ChunkTreeSender {
public:
  using Error = io::Error;

  explicit ChunkTreeSender(mpsc::Sender<tree::EncodedItem>& tx) : tx_(tx) {}

  boost::asio::awaitable<std::expected<void, io::Error>> send(tree::EncodedItem item) {
    auto sending = tx_.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(io::Error(io::ErrorKind::BrokenPipe, "export receiver is gone"));
    co_return std::expected<void, io::Error>();
  }

private:
  mpsc::Sender<tree::EncodedItem>& tx_;
};

}  // namespace kivo::blobs::store::util
