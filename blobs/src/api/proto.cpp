/*
 * Builds the one-line debug texts of the store's requests, which the API logs at trace level. Each
 * request kind has its own overload, put together from a few helpers for paths, optional tags,
 * byte ranges and scopes. The text is for reading only: nothing here parses it back.
 */
#include "blobs/src/api/proto.hpp"

#include <fmt/format.h>

namespace kivo::blobs::api::proto {

namespace {

// Only adds the quotes; a quote or backslash inside the path is not escaped.
std::string quoted(const std::filesystem::path& p) { return "\"" + p.string() + "\""; }

std::string opt_tag(const std::optional<Tag>& t) { return t ? "Some(" + t->debug_string() + ")" : "None"; }

// A range without an end prints open: bytes 0 to 1024 and everything from 4096 on give "{0..1024,
// 4096..}", and an empty set gives "{}".
std::string byte_ranges(const RangeSet<uint64_t>& ranges) {
  std::string out = "{";
  bool first = true;
  ranges.for_each_range([&](const auto& r) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(r.start) + "..";
    if (r.end) out += std::to_string(*r.end);
  });
  return out + "}";
}

std::string bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string scope_debug(Scope scope) {
  return scope.is_global() ? std::string("Global") : "Scope(" + std::to_string(scope.value) + ")";
}

// Anything other than Copy prints as TryReference, so a new mode needs its own case here and in
// the overload below.
std::string_view debug_name(ImportMode m) { return m == ImportMode::Copy ? "Copy" : "TryReference"; }
std::string_view debug_name(ExportMode m) { return m == ExportMode::Copy ? "Copy" : "TryReference"; }

// Requests without fields still need an overload, since the visitor over Command calls
// debug_string on whichever kind it holds.
std::string debug_string(const ListRequest&) { return "ListRequest"; }
std::string debug_string(const BatchRequest&) { return "BatchRequest"; }
std::string debug_string(const BlobDeleteRequest& r) {
  std::string hashes = "[";
  // The separator goes before every hash but the first, so an empty list prints as "[]".
  for (size_t i = 0; i < r.hashes.size(); ++i) hashes += (i ? ", " : "") + r.hashes[i].debug_string();
  return "BlobDeleteRequest { hashes: " + hashes + "], force: " + bool_text(r.force) + " }";
}
std::string debug_string(const ImportTreeRequest& r) {
  return "ImportTreeRequest { hash: " + r.hash.debug_string() + ", size: " + std::to_string(r.size) + " }";
}
std::string debug_string(const ExportTreeRequest& r) {
  // The blobs:: prefix is needed because the overloads in this namespace hide those of the
  // enclosing one from ordinary lookup.
  return "ExportTreeRequest { hash: " + r.hash.debug_string() + ", ranges: " + blobs::debug_string(r.ranges) + " }";
}
std::string debug_string(const ExportRangesRequest& r) {
  return "ExportRangesRequest { hash: " + r.hash.debug_string() + ", ranges: " + byte_ranges(r.ranges) + " }";
}
std::string debug_string(const ObserveRequest& r) { return "ObserveRequest { hash: " + r.hash.debug_string() + " }"; }
std::string debug_string(const BlobStatusRequest& r) {
  return "BlobStatusRequest { hash: " + r.hash.debug_string() + " }";
}
std::string debug_string(const ImportBytesRequest& r) {
  // Prints the length in place of the bytes, so the text stays short however large the import is:
  // 5 bytes show as "data: 5".
  return "ImportBytes { data: " + std::to_string(r.data.size()) + ", format: " + std::string(blobs::debug_string(r.format)) +
         ", scope: " + scope_debug(r.scope) + " }";
}
std::string debug_string(const ImportByteStreamRequest& r) {
  return "ImportByteStreamRequest { format: " + std::string(blobs::debug_string(r.format)) +
         ", scope: " + scope_debug(r.scope) + " }";
}
// The hash_threads field is not part of the text.
std::string debug_string(const ImportPathRequest& r) {
  return "ImportPathRequest { path: " + quoted(r.path) + ", mode: " + std::string(debug_name(r.mode)) +
         ", format: " + std::string(blobs::debug_string(r.format)) + ", scope: " + scope_debug(r.scope) + " }";
}
std::string debug_string(const ExportPathRequest& r) {
  return "ExportPathRequest { hash: " + r.hash.debug_string() + ", mode: " + std::string(debug_name(r.mode)) +
         ", target: " + quoted(r.target) + " }";
}
std::string debug_string(const ListTagsRequest& r) {
  // A missing bound prints as None and a present one as Some(...), which keeps an open end apart
  // from an empty tag name.
  return "ListTagsRequest { hash_seq: " + bool_text(r.hash_seq) + ", raw: " + bool_text(r.raw) +
         ", from: " + opt_tag(r.from) + ", to: " + opt_tag(r.to) + " }";
}
std::string debug_string(const SetTagRequest& r) {
  return "SetTagRequest { name: " + r.name.debug_string() + ", value: " + r.value.debug_string() + " }";
}
std::string debug_string(const DeleteTagsRequest& r) {
  return "DeleteTagsRequest { from: " + opt_tag(r.from) + ", to: " + opt_tag(r.to) + " }";
}
std::string debug_string(const RenameTagRequest& r) {
  return "RenameTagRequest { from: " + r.from.debug_string() + ", to: " + r.to.debug_string() + " }";
}
std::string debug_string(const CreateTagRequest& r) {
  return "CreateTagRequest { value: " + r.value.debug_string() + " }";
}
std::string debug_string(const ListTempTagsRequest&) { return "ListTempTagsRequest"; }
std::string debug_string(const CreateTempTagRequest& r) {
  return "CreateTempTagRequest { scope: " + scope_debug(r.scope) + ", value: " + r.value.debug_string() + " }";
}
std::string debug_string(const SyncDbRequest&) { return "SyncDbRequest"; }
std::string debug_string(const WaitIdleRequest&) { return "WaitIdleRequest"; }
std::string debug_string(const ShutdownRequest&) { return "ShutdownRequest"; }
std::string debug_string(const ClearProtectedRequest&) { return "ClearProtectedRequest"; }

}  // namespace kivo::blobs::api::proto
