/*
 * Runs one batch from start to end: the scope id goes out first, then update items are taken one
 * at a time until the stream yields none, and both the served and the failed-send path finish with
 * the same `ClearScope` command.
 */
#include "blobs/src/store/fs/batch.hpp"

#include <variant>

#include "base/log/log.hpp"
#include "blobs/src/api/error.hpp"

namespace kivo::blobs::store::fs {

namespace {
log::Target kLog{"oruk_blobs::store::fs"};
}  // namespace

asio::awaitable<void> handle_batch(api::proto::Msg<api::proto::BatchRequest> msg, Scope id,
                                   std::shared_ptr<TempTagScope> scope, std::shared_ptr<const TaskContext> ctx) {
  log::trace(kLog, "created scope {}", id.value);
  if (!msg.tx.send(id)) {
    log::error(kLog, "batch failed: {}", api::Error::from_send_error().report());
  } else {
    for (;;) {
      auto next = msg.rx.recv();
      std::optional<api::proto::BatchResponse> item = co_await std::move(next);
      if (!item) break;
      // Other kinds of item are ignored and the loop goes on.
      if (const auto* drop = std::get_if<api::proto::BatchDrop>(&*item)) scope->on_drop(drop->content);
    }
  }
  mpsc::Sender<InternalCommand> internal = ctx->internal;
  auto send = internal.send(InternalCommand(ClearScope{id}));
  static_cast<void>(co_await std::move(send));
}

}  // namespace kivo::blobs::store::fs
