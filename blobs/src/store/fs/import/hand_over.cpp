/*
 * Carries an import's outcome and its progress items over the channels. An import task ends in
 * hand_over, which on success passes the progress sender on inside the command, and on failure
 * uses it itself for the last item. Until then, send_progress waits for room while offer_progress
 * does not wait; both turn a closed channel into the same error.
 */
#include "blobs/src/store/fs/import/hand_over.hpp"

#include <utility>

#include "base/rpc/error.hpp"

namespace kivo::blobs::store::fs::import {

namespace proto = api::proto;

io::Error progress_closed() { return rpc::RpcError::send().to_io_error(); }

asio::awaitable<void> hand_over(io::Result<ImportEntry> result, mpsc::Sender<proto::AddProgressItem> tx,
                                log::Span span, mpsc::Sender<InternalCommand> internal) {
  if (!result) {
    proto::AddProgressItem failed = proto::add_progress::Failed{std::move(result.error())};
    auto send = tx.send(std::move(failed));
    static_cast<void>(co_await std::move(send));
    co_return;
  }
  InternalCommand cmd = FinishImport{std::move(*result), std::move(tx), std::move(span)};
  auto send = internal.send(std::move(cmd));
  static_cast<void>(co_await std::move(send));
}

asio::awaitable<io::Result<void>> send_progress(mpsc::Sender<proto::AddProgressItem>& tx, proto::AddProgressItem item) {
  auto send = tx.send(std::move(item));
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(progress_closed());
  co_return io::Result<void>();
}

asio::awaitable<void> send_progress_task(mpsc::Sender<proto::AddProgressItem> tx, proto::AddProgressItem item) {
  auto send = tx.send(std::move(item));
  static_cast<void>(co_await std::move(send));
}

io::Result<void> offer_progress(mpsc::Sender<proto::AddProgressItem>& tx, proto::AddProgressItem item,
                                ProgressWake wake) {
  auto sent = wake == ProgressWake::Now ? tx.try_send(std::move(item)) : tx.try_send_unwoken(std::move(item));
  // A full channel counts as success although the item is lost, so the caller learns nothing of
  // the drop; a closed channel becomes an error.
  if (sent || sent.error().is_full()) return {};
  return std::unexpected(progress_closed());
}

}  // namespace kivo::blobs::store::fs::import
