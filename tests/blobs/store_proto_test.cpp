// Store request messages and the store client's errors.
#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.hpp"
#include "blobs/src/api/error.hpp"
#include "blobs/src/api/proto.hpp"

namespace {

using namespace kivo;
using namespace kivo::blobs;
using namespace kivo::blobs::api;

// With position 0, rfind can match only at the start of s, so this checks the prefix without
// searching the rest of the string.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The debug text gives the length in place of the bytes: the five bytes of "hello" show up as
// "data: 5". Scope::global() prints as a name, while scope 7 prints with its number.
TEST(StoreProto, DebugFormsShowRequestsWithoutTheirData) {
  proto::ImportBytesRequest bytes{Bytes::copy_from(std::string_view("hello")), BlobFormat::Raw, Scope::global()};
  EXPECT_EQ(proto::debug_string(bytes), "ImportBytes { data: 5, format: Raw, scope: Global }");
  EXPECT_EQ(proto::scope_debug(Scope{7}), "Scope(7)");
  EXPECT_EQ(proto::debug_string(proto::WaitIdleRequest{}), "WaitIdleRequest");
  Hash h = Hash::make("x");
  EXPECT_EQ(proto::debug_string(proto::BlobDeleteRequest{{h}, false}),
            "BlobDeleteRequest { hashes: [" + h.debug_string() + "], force: false }");
  EXPECT_EQ(proto::debug_string(proto::ExportPathRequest{h, proto::ExportMode::TryReference, "/t/a"}),
            "ExportPathRequest { hash: " + h.debug_string() + ", mode: TryReference, target: \"/t/a\" }");
}

// An io error goes into a RequestError and comes back with its kind and message intact. message()
// names just the outer layer, and report() adds the cause after a colon.
TEST(StoreErrors, RequestErrorsConvertBackToTheStoresError) {
  io::Error not_found(io::ErrorKind::NotFound, "tag not found");
  RequestError inner = RequestError::from_io_error(not_found);
  EXPECT_TRUE(starts_with(inner.report(), "inner error: Error::Io")) << inner.report();
  Error back = inner.to_api_error();
  EXPECT_EQ(back.message(), "Error::Io");
  EXPECT_EQ(back.io_error().kind(), io::ErrorKind::NotFound);
  EXPECT_EQ(back.io_error().message(), "tag not found");
  EXPECT_EQ(back.report(), "Error::Io: tag not found");

  RequestError rpc = RequestError::from_rpc_error(rpc::RpcError::send());
  EXPECT_TRUE(starts_with(rpc.report(), "rpc error: ")) << rpc.report();
  ASSERT_NE(rpc.rpc_error(), nullptr);
  // An rpc failure must also be expressible as the store's io error; a failed send becomes
  // BrokenPipe.
  EXPECT_EQ(rpc.to_api_error().io_error().kind(), io::ErrorKind::BrokenPipe);
  // The generic error keeps its concrete type, so a caller can still test for RequestError.
  EXPECT_TRUE(rpc.into_generic().is<RequestError>());
}

// Each way of building the error must give its own kind, and the report must start with that
// kind's text. Only the start is compared, so whatever detail follows may change freely.
TEST(StoreErrors, ExportTreeErrorsNameTheirStep) {
  struct Row {
    ExportTreeError error;
    ExportTreeErrorKind kind;
    std::string message;
  };
  const Row rows[] = {
      {ExportTreeError::from_rpc_error(rpc::RpcError::send()), ExportTreeErrorKind::Send, "send error"},
      {ExportTreeError::from_rpc_error(rpc::RpcError::stream_recv()), ExportTreeErrorKind::MpscRecv, "mpsc recv error"},
      {ExportTreeError::from_rpc_error(rpc::RpcError::oneshot_recv()), ExportTreeErrorKind::OneshotRecv,
       "oneshot recv error"},
      {ExportTreeError::from_rpc_error(rpc::RpcError::start()), ExportTreeErrorKind::Request, "request error"},
      {ExportTreeError::from_rpc_error(rpc::RpcError::write(io::Error(io::ErrorKind::StorageFull))),
       ExportTreeErrorKind::ExportTreeIo, "io error"},
      {ExportTreeError::from_encode_error(tree::EncodeError::leaf_hash_mismatch(tree::ChunkNum(3))),
       ExportTreeErrorKind::ExportTreeInner, "encode error"},
      {ExportTreeError::from_progress_error(AnyError::msg("limit")), ExportTreeErrorKind::ClientError, "client error"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.kind(), row.kind) << row.message;
    EXPECT_TRUE(starts_with(row.error.report(), row.message)) << row.error.report();
  }
}

TEST(StoreProto, ARequestToAStoppedStoreFailsAtOnceAndADroppedReplyEndsTheWait) {
  // The checks inside use EXPECT, because a gtest ASSERT expands to a plain return, which a
  // coroutine cannot contain.
  block_on([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<proto::Command>(100);
    rpc::Client<proto::Command> client(tx);
    // The store takes the request and drops it unanswered.
    auto ask = client.rpc(proto::SyncDbRequest{});
    // The request runs as its own task so that this coroutine can play the store. Awaiting it here
    // would wait for a reply that depends on the lines below.
    JoinHandle<std::expected<io::Result<void>, rpc::RpcError>> waiting =
        spawn(co_await asio::this_coro::executor, std::move(ask));
    auto cmd = co_await rx.recv();
    EXPECT_TRUE(cmd.has_value());
    // Destroying the command also destroys its reply sender, which wakes the waiting request with
    // OneshotRecv instead of leaving it pending.
    cmd.reset();
    auto answer = co_await waiting.join();
    // There are two layers: answer itself says whether the task could be joined, and *answer holds
    // the reply or the rpc error.
    EXPECT_TRUE(answer && !*answer && answer->error().kind() == rpc::RpcErrorKind::OneshotRecv);
    // The store is gone.
    { auto gone = std::move(rx); }
    // With the receiver destroyed the request cannot be queued at all, so the kind is Send and not
    // OneshotRecv.
    auto failed = co_await client.rpc(proto::WaitIdleRequest{});
    EXPECT_TRUE(!failed && failed.error().kind() == rpc::RpcErrorKind::Send);
  }());
}

}  // namespace
