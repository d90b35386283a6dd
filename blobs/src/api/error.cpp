/*
 * Translates a failed store request into the export error by the stage at which it failed. The RPC
 * error is kept as the source, except for a write failure.
 */
#include "blobs/src/api/error.hpp"

namespace kivo::blobs::api {

ExportTreeError ExportTreeError::from_rpc_error(rpc::RpcError e, Where w) {
  switch (e.kind()) {
    case rpc::RpcErrorKind::Start: return ExportTreeError(Kind::Request, AnyError(std::move(e)), w);
    case rpc::RpcErrorKind::Send: return ExportTreeError(Kind::Send, AnyError(std::move(e)), w);
    case rpc::RpcErrorKind::StreamRecv: return ExportTreeError(Kind::MpscRecv, AnyError(std::move(e)), w);
    case rpc::RpcErrorKind::OneshotRecv: return ExportTreeError(Kind::OneshotRecv, AnyError(std::move(e)), w);
    // Stored as an I/O error, the same source type `from_io_error` gives this kind.
    case rpc::RpcErrorKind::Write: return ExportTreeError(Kind::ExportTreeIo, AnyError(e.to_io_error()), w);
  }
  return ExportTreeError(Kind::Request, AnyError(std::move(e)), w);
}

}  // namespace kivo::blobs::api
