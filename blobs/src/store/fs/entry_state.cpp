#include "blobs/src/store/fs/entry_state.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "blobs/src/store/util/symbol_string.hpp"
#include "blobs/src/util/utf8.hpp"

namespace kivo::blobs {

CompactResult<DataExternal> DataExternal::make(std::vector<std::filesystem::path> paths, uint64_t size) {
  for (const auto& path : paths)
    if (!is_valid_utf8(path.native())) return std::unexpected(CompactError::invalid_utf8());
  return DataExternal(std::move(paths), size);
}

namespace entry_state_detail {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

std::string paths_debug(const std::vector<std::filesystem::path>& paths) {
  std::string out = "[";
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += debug_quoted(paths[i].native());
  }
  return out + "]";
}

std::string inline_short(const Bytes& bytes) {
  // The buffer's address tells buffers apart in trace logs; the symbols make it readable.
  uint64_t addr = reinterpret_cast<uintptr_t>(bytes.data());
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(addr >> (8 * i));
  return "Inline(" + std::to_string(bytes.size()) + ", addr=" + symbol_string(le) + ")";
}

DataLocation<NoPayload> merge_data(const DataLocation<NoPayload>& stored, const DataLocation<NoPayload>& incoming,
                                   std::optional<InconsistentState>& error) {
  auto mismatch = [&](uint64_t a, uint64_t b) {
    error.emplace("complete size mismatch " + std::to_string(a) + " " + std::to_string(b));
    return stored;
  };
  const auto* stored_ext = std::get_if<DataExternal>(&stored);
  const auto* new_ext = std::get_if<DataExternal>(&incoming);
  if (stored_ext && new_ext) {
    if (stored_ext->size() != new_ext->size()) return mismatch(stored_ext->size(), new_ext->size());
    std::vector<std::filesystem::path> paths = stored_ext->paths();
    paths.insert(paths.end(), new_ext->paths().begin(), new_ext->paths().end());
    if (paths.size() > 1) {
      // Component-wise path order, stable; then drop neighbours that are the same path.
      std::stable_sort(paths.begin(), paths.end());
      paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    }
    return *DataExternal::make(std::move(paths), stored_ext->size());
  }
  if (const auto* new_owned = std::get_if<DataOwned>(&incoming)) {
    // Two owned files of one hash hold the same bytes, so their sizes must agree; a different
    // size is damage to report, not a choice to make.
    if (const auto* stored_owned = std::get_if<DataOwned>(&stored); stored_owned && stored_owned->size != new_owned->size)
      return mismatch(stored_owned->size, new_owned->size);
    return incoming;
  }
  if (std::holds_alternative<DataOwned>(stored)) return stored;
  if (std::holds_alternative<DataInline<NoPayload>>(incoming)) return incoming;
  // Stored inline, new external.
  return stored;
}

}  // namespace entry_state_detail

}  // namespace kivo::blobs
