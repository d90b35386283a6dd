#include "base/printable.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace kivo {

namespace {

struct Decoded {
  uint32_t code;
  size_t length;
};

// The code point at the start of `text`, or none when it does not start with well-formed UTF-8
// (overlong forms and surrogates included).
std::optional<Decoded> decode(std::string_view text) {
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t length;
  uint32_t code;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) length = 2, code = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) length = 3, code = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) length = 4, code = b0 & 0x07, min = 0x10000;
  else return std::nullopt;
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

// Characters that a terminal acts on or that change how the rest of the line reads.
bool unprintable(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F)   // C0, DEL, C1 (0x9B is a CSI on some terminals)
         || c == 0x061C                           // Arabic letter mark
         || (c >= 0x200B && c <= 0x200F)          // zero-width characters, direction marks
         || (c >= 0x2028 && c <= 0x202E)          // line and paragraph separators, embeddings
         || (c >= 0x2060 && c <= 0x206F)          // word joiner, isolates, invisible operators
         || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string escape(std::string_view text, bool quoted) {
  std::string out;
  out.reserve(text.size() + (quoted ? 2 : 0));
  if (quoted) out += '"';
  while (!text.empty()) {
    auto decoded = decode(text);
    if (!decoded) {
      out += fmt::format("\\x{{{:x}}}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const uint32_t c = decoded->code;
    if (quoted && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == 0) {
      out += "\\0";
    } else if (unprintable(c)) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::string quote_name(std::string_view text) { return escape(text, true); }

std::string printable(std::string_view text) { return escape(text, false); }

}  // namespace kivo
