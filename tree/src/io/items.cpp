/*
 * Turns stream items and their errors into the forms other code consumes: debug text, I/O errors
 * and wire bytes. Both error classes keep a variant kind plus a node, a chunk or an I/O source,
 * and their message functions print the payload that belongs to the kind. The decoder's read
 * failures enter through the maybe_ functions, which separate an item that was not sent from a
 * failed read, and to_io_error later maps the variants back to I/O kinds.
 */
#include "tree/src/io/items.hpp"

#include <fmt/format.h>

namespace kivo::tree {

std::string_view io_kind_name(io::ErrorKind kind) {
  using K = io::ErrorKind;
  switch (kind) {
    case K::NotFound: return "NotFound";
    case K::PermissionDenied: return "PermissionDenied";
    case K::ConnectionRefused: return "ConnectionRefused";
    case K::ConnectionReset: return "ConnectionReset";
    case K::NotConnected: return "NotConnected";
    case K::AlreadyExists: return "AlreadyExists";
    case K::BrokenPipe: return "BrokenPipe";
    case K::WouldBlock: return "WouldBlock";
    case K::InvalidInput: return "InvalidInput";
    case K::InvalidData: return "InvalidData";
    case K::TimedOut: return "TimedOut";
    case K::WriteZero: return "WriteZero";
    case K::Interrupted: return "Interrupted";
    case K::Unsupported: return "Unsupported";
    case K::UnexpectedEof: return "UnexpectedEof";
    case K::ResourceBusy: return "ResourceBusy";
    case K::StorageFull: return "StorageFull";
    case K::CrossesDevices: return "CrossesDevices";
    case K::OutOfMemory: return "OutOfMemory";
    case K::Other: return "Other";
  }
  // Reached just for a value outside the enumerators; the switch has no default, so the compiler
  // can warn when a new kind is not handled.
  return "Other";
}

std::string io_error_debug(const io::Error& e) {
  if (!e.has_message() && !e.source()) return fmt::format("Kind({})", io_kind_name(e.kind()));
  return fmt::format("Error {{ kind: {}, message: \"{}\" }}", io_kind_name(e.kind()), e.report());
}

namespace {
// One shared default error with static lifetime, so io_error can return a reference even when
// there is no I/O source.
const io::Error kNoIoError;

const io::Error& io_of(const AnyError& source) {
  // The pointer form of dynamic_cast gives null for a source of another type instead of throwing,
  // which leads to the default error.
  auto* e = dynamic_cast<const io::Error*>(source.get());
  return e ? *e : kNoIoError;
}
}  // namespace

const io::Error& EncodeError::io_error() const { return io_of(any_source()); }

std::string EncodeError::message() const {
  // node_ and chunk_ both exist in every variant, but the factories fill at most one, so print
  // just the one that matches the kind.
  switch (kind()) {
    case Kind::ParentHashMismatch: return fmt::format("ParentHashMismatch({})", node_);
    case Kind::LeafHashMismatch: return fmt::format("LeafHashMismatch({})", chunk_);
    case Kind::ParentWrite: return fmt::format("ParentWrite({})", node_);
    case Kind::LeafWrite: return fmt::format("LeafWrite({})", chunk_);
    case Kind::SizeMismatch: return "SizeMismatch";
    case Kind::Io: return fmt::format("Io({})", io_error_debug(io_error()));
  }
  return "Io";
}

const io::Error& DecodeError::io_error() const { return io_of(any_source()); }

DecodeError DecodeError::maybe_parent_not_found(io::Error e, TreeNode n, Where w) {
  // The kind alone decides, so a reader must report UnexpectedEof only when the stream ends before
  // the item's first byte; e is dropped in that case.
  if (e.kind() == io::ErrorKind::UnexpectedEof) return parent_not_found(n, w);
  return io(std::move(e), w);
}

DecodeError DecodeError::maybe_leaf_not_found(io::Error e, ChunkNum c, Where w) {
  if (e.kind() == io::ErrorKind::UnexpectedEof) return leaf_not_found(c, w);
  return io(std::move(e), w);
}

std::string DecodeError::message() const {
  switch (kind()) {
    case Kind::ParentNotFound: return fmt::format("ParentNotFound({})", node_);
    case Kind::LeafNotFound: return fmt::format("LeafNotFound({})", chunk_);
    case Kind::ParentHashMismatch: return fmt::format("ParentHashMismatch({})", node_);
    case Kind::LeafHashMismatch: return fmt::format("LeafHashMismatch({})", chunk_);
    case Kind::Io: return fmt::format("Io({})", io_error_debug(io_error()));
  }
  return "Io";
}

io::Error DecodeError::to_io_error() const {
  switch (kind()) {
    case Kind::ParentNotFound:
    case Kind::LeafNotFound:
      // The source is a copy of this error, so the returned error still tells which node or chunk
      // was missing after this object is gone.
      return io::Error(io::ErrorKind::UnexpectedEof, {}, AnyError(*this));
    case Kind::ParentHashMismatch:
      // value + 1 is the first chunk of the node's right half: node 15 spans chunks 0 to 31, so
      // the text says block 16.
      return io::Error(io::ErrorKind::InvalidData,
                       fmt::format("parent hash mismatch (level {}, block {})", node_.level(), node_.value + 1));
    case Kind::LeafHashMismatch:
      return io::Error(io::ErrorKind::InvalidData,
                       fmt::format("leaf hash mismatch (offset {})", chunk_.to_bytes()));
    case Kind::Io:
      return io_error();
  }
  return io_error();
}

void append_wire(const EncodedItem& item, std::vector<uint8_t>& out) {
  if (auto* s = std::get_if<EncodedSize>(&item)) {
    // Lowest byte first: size 1025 (0x401) is written as 01 04 followed by six zero bytes,
    // whatever the host's byte order.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(s->size >> (8 * i)));
  } else if (auto* p = std::get_if<Parent>(&item)) {
    out.insert(out.end(), p->pair.left.bytes.begin(), p->pair.left.bytes.end());
    out.insert(out.end(), p->pair.right.bytes.begin(), p->pair.right.bytes.end());
  } else if (auto* l = std::get_if<Leaf>(&item)) {
    out.insert(out.end(), l->data.begin(), l->data.end());
  }
}

}  // namespace kivo::tree
