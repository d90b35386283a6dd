/*
 * Translates the tree decoder's errors into the error of the content steps and renders that error
 * as text. The kind decides which of the node and chunk fields has meaning; the other holds a
 * default value, so both text methods select by kind before printing one.
 */
#include "blobs/src/get/error.hpp"

#include <fmt/format.h>

namespace kivo::blobs::get::fsm {

DecodeError DecodeError::from(const tree::DecodeError& e, Where w) {
  using T = tree::DecodeErrorKind;
  switch (e.kind()) {
    case T::ParentNotFound: return parent_not_found(e.node(), w);
    case T::LeafNotFound: return leaf_not_found(e.chunk(), w);
    case T::ParentHashMismatch: return parent_hash_mismatch(e.node(), w);
    case T::LeafHashMismatch: return leaf_hash_mismatch(e.chunk(), w);
    case T::Io: return read(e.io_error(), w);
  }
  return read(e.io_error(), w);
}

std::string DecodeError::message() const {
  switch (kind()) {
    // A node or chunk is not a source, so the variant's fixed text cannot fill it in; these four
    // kinds are formatted here.
    case Kind::ParentNotFound: return fmt::format("parent not found {}", tree::to_string(node_));
    case Kind::LeafNotFound: return fmt::format("chunk not found {}", num_.value);
    case Kind::ParentHashMismatch: return fmt::format("parent hash mismatch: {}", tree::to_string(node_));
    case Kind::LeafHashMismatch: return fmt::format("leaf hash mismatch: {}", num_.value);
    default: return ErrorEnum::message();
  }
}

std::string DecodeError::debug() const {
  std::string out(variant().name);
  out += " { ";
  switch (kind()) {
    case Kind::ParentNotFound:
    case Kind::ParentHashMismatch: out += fmt::format("node: {}, ", tree::to_string(node_)); break;
    case Kind::LeafNotFound:
    case Kind::LeafHashMismatch: out += fmt::format("num: {}, ", num_.value); break;
    default: break;
  }
  // Each optional field ends with a comma because `meta` always follows: "LeafNotFound { num: 16,
  // meta: file:line }".
  if (any_source()) out += fmt::format("source: \"{}\", ", any_source().report());
  out += fmt::format("meta: {}:{} }}", location().file_name(), location().line());
  return out;
}

}  // namespace kivo::blobs::get::fsm
