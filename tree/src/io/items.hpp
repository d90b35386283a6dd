#pragma once
// The items of a verified stream as they travel inside the process: what the encoder emits
// (`EncodedItem`), what the decoder delivers after checking (`TreeContentItem`), and the two
// error enumerations. Wire form: see `append_wire`.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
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

// Why an export could not go on. The encoder produces ParentHashMismatch, LeafHashMismatch and
// Io; the write variants and SizeMismatch are for writers of encoded output.
class EncodeError final : public ErrorValue {
public:
  enum class Kind : uint8_t { ParentHashMismatch, LeafHashMismatch, ParentWrite, LeafWrite, SizeMismatch, Io };

  static EncodeError parent_hash_mismatch(TreeNode n) { return EncodeError(Kind::ParentHashMismatch, n, {}, {}); }
  static EncodeError leaf_hash_mismatch(ChunkNum c) { return EncodeError(Kind::LeafHashMismatch, {}, c, {}); }
  static EncodeError parent_write(TreeNode n) { return EncodeError(Kind::ParentWrite, n, {}, {}); }
  static EncodeError leaf_write(ChunkNum c) { return EncodeError(Kind::LeafWrite, {}, c, {}); }
  static EncodeError size_mismatch() { return EncodeError(Kind::SizeMismatch, {}, {}, {}); }
  static EncodeError io(io::Error e) { return EncodeError(Kind::Io, {}, {}, std::move(e)); }

  Kind kind() const { return kind_; }
  TreeNode node() const { return node_; }
  ChunkNum chunk() const { return chunk_; }
  // The I/O error of the Io variant.
  const io::Error& io_error() const { return io_; }

  // Display and debug are the same: "ParentHashMismatch(TreeNode(15))", "LeafHashMismatch(48)",
  // "SizeMismatch", "Io(Error { ... })".
  std::string message() const override;
  const ErrorValue* source() const override { return kind_ == Kind::Io ? &io_ : nullptr; }

private:
  EncodeError(Kind k, TreeNode n, ChunkNum c, io::Error e) : kind_(k), node_(n), chunk_(c), io_(std::move(e)) {}
  Kind kind_;
  TreeNode node_;
  ChunkNum chunk_;
  io::Error io_;
};

// Why a received stream was rejected. After an error the decoder is not used again.
class DecodeError final : public ErrorValue {
public:
  enum class Kind : uint8_t { ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Io };

  static DecodeError parent_not_found(TreeNode n) { return DecodeError(Kind::ParentNotFound, n, {}, {}); }
  static DecodeError leaf_not_found(ChunkNum c) { return DecodeError(Kind::LeafNotFound, {}, c, {}); }
  static DecodeError parent_hash_mismatch(TreeNode n) { return DecodeError(Kind::ParentHashMismatch, n, {}, {}); }
  static DecodeError leaf_hash_mismatch(ChunkNum c) { return DecodeError(Kind::LeafHashMismatch, {}, c, {}); }
  static DecodeError io(io::Error e) { return DecodeError(Kind::Io, {}, {}, std::move(e)); }
  // A stream that stopped exactly before the item (unexpected end of file) means the item was
  // not sent: not found. Any other read failure is damage.
  static DecodeError maybe_parent_not_found(io::Error e, TreeNode n);
  static DecodeError maybe_leaf_not_found(io::Error e, ChunkNum c);

  Kind kind() const { return kind_; }
  TreeNode node() const { return node_; }
  ChunkNum chunk() const { return chunk_; }
  const io::Error& io_error() const { return io_; }

  // "ParentNotFound(TreeNode(15))", "LeafHashMismatch(48)", "Io(Error { ... })".
  std::string message() const override;
  const ErrorValue* source() const override { return kind_ == Kind::Io ? &io_ : nullptr; }

  // For callers that carry failures as I/O errors: not-found variants become kind unexpected
  // end of file carrying this error as source; mismatches kind invalid data with
  // "parent hash mismatch (level {}, block {})" or "leaf hash mismatch (offset {})"; Io its
  // error itself.
  io::Error to_io_error() const;

private:
  DecodeError(Kind k, TreeNode n, ChunkNum c, io::Error e) : kind_(k), node_(n), chunk_(c), io_(std::move(e)) {}
  Kind kind_;
  TreeNode node_;
  ChunkNum chunk_;
  io::Error io_;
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
