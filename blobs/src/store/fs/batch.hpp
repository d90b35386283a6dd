#pragma once
// The batch task: serves one `BatchRequest`, keeping its temp-tag scope alive exactly as long as
// the client keeps the batch's update stream open.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "blobs/src/api/proto.hpp"
#include "blobs/src/store/fs/task_context.hpp"
#include "blobs/src/util/temp_tag.hpp"

namespace kivo::blobs::store::fs {

// Sends the scope's id to the client, then releases one count per `Drop` item until the update
// stream ends, and finally asks the command loop to end the scope (`ClearScope`), which releases
// what the scope still holds. A client gone before the id could be sent is logged as
// "batch failed: {}"; the scope is cleared all the same.
asio::awaitable<void> handle_batch(api::proto::Msg<api::proto::BatchRequest> msg, Scope id,
                                   std::shared_ptr<TempTagScope> scope, std::shared_ptr<const TaskContext> ctx);

}  // namespace kivo::blobs::store::fs
