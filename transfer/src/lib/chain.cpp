/*
 * Flattens an error's linked causes into a list of texts and lays that list out for a terminal,
 * where causes are numbered only if there are two or more.
 */
#include "transfer/src/lib/chain.hpp"

#include <fmt/format.h>

namespace kivo::transfer {

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  for (const ErrorValue* e = head_.get(); e; e = e->source()) out.push_back(e->message());
  return out;
}

std::string Error::report_multiline() const {
  const auto texts = chain();
  std::string out = texts.front();
  if (texts.size() == 1) return out;
  out += "\n\nCaused by:";
  const bool numbered = texts.size() > 2;
  for (size_t i = 1; i < texts.size(); ++i) {
    // Later lines of a cause align under its first character: "    0: " is seven wide, the
    // unnumbered indent four.
    const std::string indent = numbered ? "       " : "    ";
    out += numbered ? fmt::format("\n{:>5}: ", i - 1) : std::string("\n    ");
    const std::string& text = texts[i];
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.append(text, start, nl - start);
      out += "\n" + indent;
    }
    out.append(text, start);
  }
  return out;
}

}  // namespace kivo::transfer
