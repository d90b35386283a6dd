#pragma once
// The items of a verified stream as they travel inside the process: what the encoder emits
// (`EncodedItem`), what the decoder delivers after checking (`TreeContentItem`), and the two
// error enumerations. Wire form: see `append_wire`.
#include <cstdint>
#include <source_location>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/error_enum.hpp"
#include "tree/src/chunk_num.hpp"
#include "tree/src/hash.hpp"
#include "tree/src/tree_node.hpp"

namespace kivo::tree {

// A parent of the tree with its two child values. Parents inside a chunk group have no stored
// position; the encoder gives them node 0 and no consumer may rely on the field for them.
struct Parent {
  TreeNode node;
  HashPair pair;
  friend bool operator==(const Parent&, const Parent&) = default;
};

// `data` found at byte `offset` of the blob; lies entirely inside the blob.
struct Leaf {
  uint64_t offset = 0;
  Bytes data;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};

// A verified piece of a blob (decoder output, store import input).
using TreeContentItem = std::variant<Parent, Leaf>;

// Debug form of an I/O error, used inside other errors' texts: `Error { kind: UnexpectedEof,
// message: "..." }`.
std::string io_error_debug(const io::Error& e);
// The kind's name, e.g. "UnexpectedEof".
std::string_view io_kind_name(io::ErrorKind kind);

enum class EncodeErrorKind : uint8_t { ParentHashMismatch, LeafHashMismatch, ParentWrite, LeafWrite, SizeMismatch, Io };
enum class DecodeErrorKind : uint8_t { ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Io };

constexpr ErrorVariant error_variant(EncodeErrorKind kind) {
  switch (kind) {
    case EncodeErrorKind::ParentHashMismatch: return {"ParentHashMismatch", "ParentHashMismatch"};
    case EncodeErrorKind::LeafHashMismatch: return {"LeafHashMismatch", "LeafHashMismatch"};
    case EncodeErrorKind::ParentWrite: return {"ParentWrite", "ParentWrite"};
    case EncodeErrorKind::LeafWrite: return {"LeafWrite", "LeafWrite"};
    case EncodeErrorKind::SizeMismatch: return {"SizeMismatch", "SizeMismatch"};
    case EncodeErrorKind::Io: return {"Io", "Io"};
  }
  return {"Io", "Io"};
}

constexpr ErrorVariant error_variant(DecodeErrorKind kind) {
  switch (kind) {
    case DecodeErrorKind::ParentNotFound: return {"ParentNotFound", "ParentNotFound"};
    case DecodeErrorKind::LeafNotFound: return {"LeafNotFound", "LeafNotFound"};
    case DecodeErrorKind::ParentHashMismatch: return {"ParentHashMismatch", "ParentHashMismatch"};
    case DecodeErrorKind::LeafHashMismatch: return {"LeafHashMismatch", "LeafHashMismatch"};
    case DecodeErrorKind::Io: return {"Io", "Io"};
  }
  return {"Io", "Io"};
}

// Why an export could not go on. The encoder produces ParentHashMismatch, LeafHashMismatch and
// Io; the write variants and SizeMismatch are for writers of encoded output. Display and debug
// text are the same: the variant name and its payload's debug form in parentheses,
// "ParentHashMismatch(TreeNode(15))", "LeafHashMismatch(48)", "SizeMismatch",
// "Io(Error { kind: NotFound, message: \"...\" })". Only Io has a source (its I/O error).
class EncodeError final : public ErrorEnum<EncodeErrorKind> {
public:
  using Kind = EncodeErrorKind;
  using Where = std::source_location;

  static EncodeError parent_hash_mismatch(TreeNode n, Where w = Where::current()) { return {Kind::ParentHashMismatch, n, {}, {}, w}; }
  static EncodeError leaf_hash_mismatch(ChunkNum c, Where w = Where::current()) { return {Kind::LeafHashMismatch, {}, c, {}, w}; }
  static EncodeError parent_write(TreeNode n, Where w = Where::current()) { return {Kind::ParentWrite, n, {}, {}, w}; }
  static EncodeError leaf_write(ChunkNum c, Where w = Where::current()) { return {Kind::LeafWrite, {}, c, {}, w}; }
  static EncodeError size_mismatch(Where w = Where::current()) { return {Kind::SizeMismatch, {}, {}, {}, w}; }
  static EncodeError io(io::Error e, Where w = Where::current()) { return {Kind::Io, {}, {}, AnyError(std::move(e)), w}; }

  TreeNode node() const { return node_; }
  ChunkNum chunk() const { return chunk_; }
  // The I/O error of the Io variant (a default one otherwise).
  const io::Error& io_error() const;

  std::string message() const override;
  bool message_includes_source() const override { return kind() == Kind::Io; }
  std::string debug() const override { return message(); }

private:
  EncodeError(Kind k, TreeNode n, ChunkNum c, AnyError source, Where w)
      : ErrorEnum(k, std::move(source), w), node_(n), chunk_(c) {}
  TreeNode node_;
  ChunkNum chunk_;
};

// Why a received stream was rejected. After an error the decoder is not used again. Display
// and debug as for `EncodeError`: "ParentNotFound(TreeNode(15))", "LeafNotFound(16)",
// "LeafHashMismatch(48)", "Io(Error { ... })". Only Io has a source.
class DecodeError final : public ErrorEnum<DecodeErrorKind> {
public:
  using Kind = DecodeErrorKind;
  using Where = std::source_location;

  static DecodeError parent_not_found(TreeNode n, Where w = Where::current()) { return {Kind::ParentNotFound, n, {}, {}, w}; }
  static DecodeError leaf_not_found(ChunkNum c, Where w = Where::current()) { return {Kind::LeafNotFound, {}, c, {}, w}; }
  static DecodeError parent_hash_mismatch(TreeNode n, Where w = Where::current()) { return {Kind::ParentHashMismatch, n, {}, {}, w}; }
  static DecodeError leaf_hash_mismatch(ChunkNum c, Where w = Where::current()) { return {Kind::LeafHashMismatch, {}, c, {}, w}; }
  static DecodeError io(io::Error e, Where w = Where::current()) { return {Kind::Io, {}, {}, AnyError(std::move(e)), w}; }
  // A stream that stopped exactly before the item (unexpected end of file) means the item was
  // not sent: not found. Any other read failure is damage (Io).
  static DecodeError maybe_parent_not_found(io::Error e, TreeNode n, Where w = Where::current());
  static DecodeError maybe_leaf_not_found(io::Error e, ChunkNum c, Where w = Where::current());

  TreeNode node() const { return node_; }
  ChunkNum chunk() const { return chunk_; }
  const io::Error& io_error() const;

  std::string message() const override;
  bool message_includes_source() const override { return kind() == Kind::Io; }
  std::string debug() const override { return message(); }

  // For callers that carry failures as I/O errors: the not-found variants become kind unexpected
  // end of file with this error as source; mismatches kind invalid data with "parent hash
  // mismatch (level {}, block {})" (the node's level and middle chunk) or "leaf hash mismatch
  // (offset {})" (the chunk's byte offset); Io its own I/O error.
  io::Error to_io_error() const;

private:
  DecodeError(Kind k, TreeNode n, ChunkNum c, AnyError source, Where w)
      : ErrorEnum(k, std::move(source), w), node_(n), chunk_(c) {}
  TreeNode node_;
  ChunkNum chunk_;
};

struct EncodedSize {
  uint64_t size = 0;
  friend bool operator==(const EncodedSize&, const EncodedSize&) = default;
};
struct EncodedDone {
  friend bool operator==(const EncodedDone&, const EncodedDone&) = default;
};

// One item of a verified-stream export, in variant order: Size, Parent, Leaf, Error, Done.
using EncodedItem = std::variant<EncodedSize, Parent, Leaf, EncodeError, EncodedDone>;

// Appends the wire form of an item: Size as 8 bytes little-endian, Parent as its 64-byte pair,
// Leaf as its data; Error and Done write nothing.
void append_wire(const EncodedItem& item, std::vector<uint8_t>& out);

}  // namespace kivo::tree
