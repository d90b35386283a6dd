#pragma once
// The errors of a get: one error enumeration per step of the fetch state machine, the decode
// error of the content steps, and `GetError`, which wraps any of them (and the failures of the
// drivers) as its source.
//
// Texts: each value's message is its own text with its source's filled in where the text has
// "{}"; "{:#}" (report) adds the rest of the chain; `debug()` prints the variant as a structure
// with its fields (source, node, num, meta = where the value was made).
#include <source_location>
#include <string>

#include "base/error.hpp"
#include "base/error_enum.hpp"
#include "tree/src/chunk_num.hpp"
#include "tree/src/io/items.hpp"
#include "tree/src/tree_node.hpp"

namespace kivo::blobs::get {

namespace fsm {

using Where = std::source_location;

enum class InitialNextErrorKind : uint8_t { Open };
constexpr ErrorVariant error_variant(InitialNextErrorKind kind) {
  switch (kind) {
    case InitialNextErrorKind::Open: return {"Open", "open: {}"};
  }
  return {"Open", "open: {}"};
}

// Opening the stream failed (the connection was closed or lost).
class InitialNextError final : public ErrorEnum<InitialNextErrorKind> {
public:
  using Kind = InitialNextErrorKind;
  using ErrorEnum::ErrorEnum;
  static InitialNextError open(io::Error e, Where w = Where::current()) { return {Kind::Open, AnyError(std::move(e)), w}; }
};

enum class ConnectedNextErrorKind : uint8_t { EncodeRequest, RequestTooBig, Write };
constexpr ErrorVariant error_variant(ConnectedNextErrorKind kind) {
  switch (kind) {
    case ConnectedNextErrorKind::EncodeRequest: return {"EncodeRequest", "compact encoder: {}"};
    case ConnectedNextErrorKind::RequestTooBig: return {"RequestTooBig", "request too big"};
    case ConnectedNextErrorKind::Write: return {"Write", "write: {}"};
  }
  return {"Write", "write: {}"};
}

// Sending the request failed. `RequestTooBig`: the encoded request is over 1 MiB; nothing was
// written. `EncodeRequest` exists for encoders that can fail; the compact encoder writing into
// memory cannot.
class ConnectedNextError final : public ErrorEnum<ConnectedNextErrorKind> {
public:
  using Kind = ConnectedNextErrorKind;
  using ErrorEnum::ErrorEnum;
  static ConnectedNextError request_too_big(Where w = Where::current()) { return ConnectedNextError(Kind::RequestTooBig, w); }
  static ConnectedNextError write(io::Error e, Where w = Where::current()) { return {Kind::Write, AnyError(std::move(e)), w}; }
};

enum class AtBlobHeaderNextErrorKind : uint8_t { Read, NotFound };
constexpr ErrorVariant error_variant(AtBlobHeaderNextErrorKind kind) {
  switch (kind) {
    case AtBlobHeaderNextErrorKind::Read: return {"Read", "io: {}"};
    case AtBlobHeaderNextErrorKind::NotFound: return {"NotFound", "not found"};
  }
  return {"Read", "io: {}"};
}

// Reading a blob's 8-byte size failed. `NotFound`: the stream ended right there, so the serving
// side has nothing (more) to send for this blob. `Read`: any other failure, including an end
// inside the 8 bytes.
class AtBlobHeaderNextError final : public ErrorEnum<AtBlobHeaderNextErrorKind> {
public:
  using Kind = AtBlobHeaderNextErrorKind;
  using ErrorEnum::ErrorEnum;
  static AtBlobHeaderNextError not_found(Where w = Where::current()) { return AtBlobHeaderNextError(Kind::NotFound, w); }
  static AtBlobHeaderNextError read(io::Error e, Where w = Where::current()) { return {Kind::Read, AnyError(std::move(e)), w}; }
};

enum class AtClosingNextErrorKind : uint8_t { Read };
constexpr ErrorVariant error_variant(AtClosingNextErrorKind kind) {
  switch (kind) {
    case AtClosingNextErrorKind::Read: return ErrorVariant::transparent("Read");
  }
  return ErrorVariant::transparent("Read");
}

// Checking the end of the stream failed (not: extra data, which is only logged).
class AtClosingNextError final : public ErrorEnum<AtClosingNextErrorKind> {
public:
  using Kind = AtClosingNextErrorKind;
  using ErrorEnum::ErrorEnum;
  static AtClosingNextError read(io::Error e, Where w = Where::current()) { return {Kind::Read, AnyError(std::move(e)), w}; }
};

enum class DecodeErrorKind : uint8_t {
  ChunkNotFound,
  ParentNotFound,
  LeafNotFound,
  ParentHashMismatch,
  LeafHashMismatch,
  Read,
  Write,
};
constexpr ErrorVariant error_variant(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::ChunkNotFound: return {"ChunkNotFound", "not found"};
    case DecodeErrorKind::ParentNotFound: return {"ParentNotFound", "parent not found"};
    case DecodeErrorKind::LeafNotFound: return {"LeafNotFound", "chunk not found"};
    case DecodeErrorKind::ParentHashMismatch: return {"ParentHashMismatch", "parent hash mismatch"};
    case DecodeErrorKind::LeafHashMismatch: return {"LeafHashMismatch", "leaf hash mismatch"};
    case DecodeErrorKind::Read: return {"Read", "read: {}"};
    case DecodeErrorKind::Write: return {"Write", "io: {}"};
  }
  return {"Read", "read: {}"};
}

// A blob's content could not be read or did not verify. The state machine produces the not-found,
// mismatch and `Read` variants from the verified-stream decoder; `ChunkNotFound`, `Write` and a
// `LeafHashMismatch` made from a chunk number are for the drivers (a store import that fails, an
// empty blob under the wrong hash).
class DecodeError final : public ErrorEnum<DecodeErrorKind> {
public:
  using Kind = DecodeErrorKind;

  static DecodeError chunk_not_found(Where w = Where::current()) { return {Kind::ChunkNotFound, {}, {}, {}, w}; }
  static DecodeError parent_not_found(tree::TreeNode n, Where w = Where::current()) { return {Kind::ParentNotFound, n, {}, {}, w}; }
  static DecodeError leaf_not_found(tree::ChunkNum c, Where w = Where::current()) { return {Kind::LeafNotFound, {}, c, {}, w}; }
  static DecodeError parent_hash_mismatch(tree::TreeNode n, Where w = Where::current()) { return {Kind::ParentHashMismatch, n, {}, {}, w}; }
  static DecodeError leaf_hash_mismatch(tree::ChunkNum c, Where w = Where::current()) { return {Kind::LeafHashMismatch, {}, c, {}, w}; }
  static DecodeError read(io::Error e, Where w = Where::current()) { return {Kind::Read, {}, {}, AnyError(std::move(e)), w}; }
  static DecodeError write(io::Error e, Where w = Where::current()) { return {Kind::Write, {}, {}, AnyError(std::move(e)), w}; }
  // The verified-stream decoder's error: not-found and mismatch variants keep their node or
  // chunk, `Io` becomes `Read`.
  static DecodeError from(const tree::DecodeError& e, Where w = Where::current());

  // The node of ParentNotFound and ParentHashMismatch.
  tree::TreeNode node() const { return node_; }
  // The chunk of LeafNotFound and LeafHashMismatch.
  tree::ChunkNum num() const { return num_; }

  // "parent not found TreeNode(15)", "chunk not found 16", "parent hash mismatch: TreeNode(15)",
  // "leaf hash mismatch: 48", "read: {io error}", "io: {io error}", "not found".
  std::string message() const override;
  // "ParentNotFound { node: TreeNode(15), meta: file:line }", "Read { source: \"...\", meta: ... }".
  std::string debug() const override;

private:
  DecodeError(Kind k, tree::TreeNode n, tree::ChunkNum c, AnyError source, Where w)
      : ErrorEnum(k, std::move(source), w), node_(n), num_(c) {}
  tree::TreeNode node_;
  tree::ChunkNum num_;
};

}  // namespace fsm

enum class GetErrorKind : uint8_t {
  InitialNext,
  ConnectedNext,
  AtBlobHeaderNext,
  Decode,
  RpcSend,
  AtClosingNext,
  LocalFailure,
  BadRequest,
};
constexpr ErrorVariant error_variant(GetErrorKind kind) {
  switch (kind) {
    case GetErrorKind::InitialNext: return ErrorVariant::transparent("InitialNext");
    case GetErrorKind::ConnectedNext: return ErrorVariant::transparent("ConnectedNext");
    case GetErrorKind::AtBlobHeaderNext: return ErrorVariant::transparent("AtBlobHeaderNext");
    case GetErrorKind::Decode: return ErrorVariant::transparent("Decode");
    case GetErrorKind::RpcSend: return ErrorVariant::transparent("RpcSend");
    case GetErrorKind::AtClosingNext: return ErrorVariant::transparent("AtClosingNext");
    case GetErrorKind::LocalFailure: return {"LocalFailure", "local failure"};
    case GetErrorKind::BadRequest: return {"BadRequest", "bad request"};
  }
  return {"LocalFailure", "local failure"};
}

// Why a get failed. Always has a source: the step's error, the decode error, the in-process
// channel's send error (`RpcSend`), or any error for `LocalFailure` (something on this side
// failed: the store, a progress sink) and `BadRequest` (the request or what came back cannot be
// used: a root that is too large or not a hash sequence). Find the step error with
// `AnyError::find`, e.g. find<fsm::AtBlobHeaderNextError>() for a blob the peer does not have.
class GetError final : public ErrorEnum<GetErrorKind> {
public:
  using Kind = GetErrorKind;
  using Where = std::source_location;

  GetError(fsm::InitialNextError e, Where w = Where::current()) : ErrorEnum(Kind::InitialNext, AnyError(std::move(e)), w) {}
  GetError(fsm::ConnectedNextError e, Where w = Where::current()) : ErrorEnum(Kind::ConnectedNext, AnyError(std::move(e)), w) {}
  GetError(fsm::AtBlobHeaderNextError e, Where w = Where::current()) : ErrorEnum(Kind::AtBlobHeaderNext, AnyError(std::move(e)), w) {}
  GetError(fsm::DecodeError e, Where w = Where::current()) : ErrorEnum(Kind::Decode, AnyError(std::move(e)), w) {}
  GetError(fsm::AtClosingNextError e, Where w = Where::current()) : ErrorEnum(Kind::AtClosingNext, AnyError(std::move(e)), w) {}
  static GetError rpc_send(AnyError e, Where w = Where::current()) { return GetError(Kind::RpcSend, std::move(e), w); }
  static GetError local_failure(AnyError e, Where w = Where::current()) { return GetError(Kind::LocalFailure, std::move(e), w); }
  static GetError bad_request(AnyError e, Where w = Where::current()) { return GetError(Kind::BadRequest, std::move(e), w); }

private:
  GetError(Kind k, AnyError source, Where w) : ErrorEnum(k, std::move(source), w) {}
};

}  // namespace kivo::blobs::get
