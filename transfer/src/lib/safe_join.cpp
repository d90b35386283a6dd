#include "transfer/src/lib/safe_join.hpp"

#include <fmt/format.h>

#include "transfer/src/lib/printable.hpp"

namespace kivo::transfer {

namespace {

// The prefix of a receive's hidden store folder inside the destination.
constexpr std::string_view kHiddenPrefix = ".kivo-";

bool plain_piece(std::string_view piece) {
  return !piece.empty() && piece != "." && piece != ".." && piece.find_first_of(":\\") == std::string_view::npos;
}

// C0 controls (NUL included, at which the system would cut the name), DEL, and C1 controls
// (U+0080 to U+009F, two bytes in UTF-8): no file name needs them, and a terminal that lists the
// folder would act on them.
bool has_control(std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

Outcome<std::filesystem::path> safe_join(const std::filesystem::path& dest, std::string_view name) {
  auto unsafe = [&] { return fail(fmt::format("unsafe path from sender: {}", quote_name(name))); };
  if (name.starts_with(kHiddenPrefix) || has_control(name)) return unsafe();
  std::filesystem::path out = dest;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string_view piece = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!plain_piece(piece)) return unsafe();
    out /= std::filesystem::path(piece);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace kivo::transfer
