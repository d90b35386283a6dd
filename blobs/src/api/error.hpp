#pragma once
// The store client's errors:
//   `Error`           what the store itself reports in a reply: nothing but an I/O error
//   `RequestError`    a store request failed on its channels (`Rpc`) or the store answered with
//                     an `Error` (`Inner`)
//   `ExportTreeError` reading a verified-stream export failed
//
// Display: each type's report begins with its own message ("Error::Io", "rpc error: ...",
// "inner error: ...", "send error", ...) followed by the chain of sources. Store messages never
// leave the process, so none of these has a byte form.
#include <source_location>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/error_enum.hpp"
#include "base/rpc/error.hpp"
#include "tree/src/io/items.hpp"

namespace kivo::blobs::api {

class Error final : public ErrorValue {
public:
  explicit Error(io::Error e) : io_(std::move(e)) {}
  // A new I/O error of `kind` with the text `message`.
  static Error io(io::ErrorKind kind, std::string message) { return Error(io::Error(kind, std::move(message))); }
  // A failed request channel, in its I/O form (a gone other end is BrokenPipe).
  static Error from_rpc_error(const rpc::RpcError& e) { return Error(e.to_io_error()); }
  // A failed receive from a stream of items.
  static Error from_recv_error() { return from_rpc_error(rpc::RpcError::stream_recv()); }
  // A failed send of an item: the receiver is gone (BrokenPipe).
  static Error from_send_error() { return from_rpc_error(rpc::RpcError::send()); }

  const io::Error& io_error() const { return io_; }
  std::string message() const override { return "Error::Io"; }
  const ErrorValue* source() const override { return &io_; }

private:
  io::Error io_;
};

enum class RequestErrorKind { Rpc, Inner };

constexpr ErrorVariant error_variant(RequestErrorKind kind) {
  switch (kind) {
    case RequestErrorKind::Rpc: return {"Rpc", "rpc error: {}"};
    case RequestErrorKind::Inner: return {"Inner", "inner error: {}"};
  }
  return {"Inner", "inner error: {}"};
}

class RequestError final : public ErrorEnum<RequestErrorKind> {
public:
  using Where = std::source_location;

  static RequestError from_rpc_error(rpc::RpcError e, Where w = Where::current()) {
    return RequestError(RequestErrorKind::Rpc, AnyError(std::move(e)), w);
  }
  static RequestError from_recv_error(Where w = Where::current()) {
    return from_rpc_error(rpc::RpcError::stream_recv(), w);
  }
  static RequestError from_io_error(io::Error e, Where w = Where::current()) {
    return from_api_error(Error(std::move(e)), w);
  }
  static RequestError from_api_error(Error e, Where w = Where::current()) {
    return RequestError(RequestErrorKind::Inner, AnyError(std::move(e)), w);
  }

  // The channel failure of `Rpc`; null for `Inner`.
  const rpc::RpcError* rpc_error() const { return dynamic_cast<const rpc::RpcError*>(any_source().get()); }
  // The store's answer of `Inner`; null for `Rpc`.
  const Error* api_error() const { return dynamic_cast<const Error*>(any_source().get()); }

  // `Inner` gives back its `Error` unchanged; `Rpc` becomes an `Error` of its I/O form.
  Error to_api_error() const { return api_error() ? *api_error() : Error::from_rpc_error(*rpc_error()); }
  AnyError into_generic() const { return AnyError(*this); }

private:
  RequestError(RequestErrorKind kind, AnyError source, Where w) : ErrorEnum(kind, std::move(source), w) {}
};

enum class ExportTreeErrorKind { Send, MpscRecv, OneshotRecv, Request, ExportTreeIo, ExportTreeInner, ClientError };

constexpr ErrorVariant error_variant(ExportTreeErrorKind kind) {
  switch (kind) {
    case ExportTreeErrorKind::Send: return {"Send", "send error"};
    case ExportTreeErrorKind::MpscRecv: return {"MpscRecv", "mpsc recv error"};
    case ExportTreeErrorKind::OneshotRecv: return {"OneshotRecv", "oneshot recv error"};
    case ExportTreeErrorKind::Request: return {"Request", "request error"};
    case ExportTreeErrorKind::ExportTreeIo: return {"ExportTreeIo", "io error"};
    case ExportTreeErrorKind::ExportTreeInner: return {"ExportTreeInner", "encode error"};
    case ExportTreeErrorKind::ClientError: return {"ClientError", "client error"};
  }
  return {"ExportTreeIo", "io error"};
}

class ExportTreeError final : public ErrorEnum<ExportTreeErrorKind> {
public:
  using Where = std::source_location;
  using Kind = ExportTreeErrorKind;

  // By the failure's kind: start to Request, send to Send, stream receive to MpscRecv, one-shot
  // receive to OneshotRecv, write to ExportTreeIo (holding its I/O form).
  static ExportTreeError from_rpc_error(rpc::RpcError e, Where w = Where::current());
  static ExportTreeError from_recv_error(Where w = Where::current()) {
    return ExportTreeError(Kind::MpscRecv, AnyError(rpc::RpcError::stream_recv()), w);
  }
  static ExportTreeError from_io_error(io::Error e, Where w = Where::current()) {
    return ExportTreeError(Kind::ExportTreeIo, AnyError(std::move(e)), w);
  }
  static ExportTreeError from_encode_error(tree::EncodeError e, Where w = Where::current()) {
    return ExportTreeError(Kind::ExportTreeInner, AnyError(std::move(e)), w);
  }
  // A refusal or failure of the serving side's progress reporting (any error type of its own).
  static ExportTreeError from_progress_error(AnyError e, Where w = Where::current()) {
    return ExportTreeError(Kind::ClientError, std::move(e), w);
  }

  AnyError into_generic() const { return AnyError(*this); }

private:
  ExportTreeError(Kind kind, AnyError source, Where w) : ErrorEnum(kind, std::move(source), w) {}
};

}  // namespace kivo::blobs::api
